/* The C example's pointer type for Tolvar_ReadCard must carry the export's
 * calling convention. A run cannot tell: with a pointer that lacks __stdcall
 * the four bytes the DLL pops are absorbed by main's frame, and the example
 * still prints the right document, where a host's own code would not survive.
 * The compiler can: this file does not compile when the types differ. */
#include "read_card.c"

ReadCardFn example_pointer_to_the_export(void) { return Tolvar_ReadCard; }
