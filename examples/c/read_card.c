/*
 * read_card.c - a host that loads the Tolvar reader library by path, reads the
 * card once and prints the result document, decoded from GBK to UTF-8, and
 * the code.
 *
 *   read_card [LIBRARY]
 *
 * LIBRARY defaults to tolvar_reader.dll in a 32-bit Windows build and to
 * tolvar_reader64.dll in a 64-bit one (found beside this program first: the
 * 64-bit DLL hands each call to tolvar-host32.exe and tolvar_reader.dll beside
 * it), and to libtolvar_reader.so.1 elsewhere (the system's library search;
 * the SONAME, which the runtime package installs: the bare .so link comes only
 * with the development package).
 * Exit status: 0 when the card was read, 1 for any other code, 2 when the
 * library could not be loaded.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tolvar_reader.h"

#if defined(_WIN32)
#include <windows.h>
#if defined(_WIN64)
#define DEFAULT_LIBRARY "tolvar_reader64.dll"
#else
#define DEFAULT_LIBRARY "tolvar_reader.dll"
#endif
#else
#include <dlfcn.h>
#include <errno.h>
#include <iconv.h>
#define DEFAULT_LIBRARY "libtolvar_reader.so.1"
#endif

/* TOLVAR_CALL is __stdcall on 32-bit Windows: the pointer must say so too.
 * (64-bit Windows has one calling convention, which the same type names.) */
typedef int(TOLVAR_CALL *ReadCardFn)(char *buffer);

#if !defined(_WIN32)
/* glibc's code page 936 lacks the user-defined areas, where card issuers keep
 * rare characters of names; Windows decodes them to private-use characters.
 * Each area: first and last lead byte, first and last trail byte, its first
 * code point. 0x7F is never a trail byte. */
static const struct {
    unsigned char first_lead, last_lead, first_trail, last_trail;
    unsigned first_code_point;
} user_defined_areas[] = {
    {0xAA, 0xAF, 0xA1, 0xFE, 0xE000},
    {0xF8, 0xFE, 0xA1, 0xFE, 0xE234},
    {0xA1, 0xA7, 0x40, 0xA0, 0xE4C6},
};

/* The private-use code point of a user-defined character, or 0. */
static unsigned user_defined_character(char lead_byte, char trail_byte)
{
    unsigned char lead = (unsigned char)lead_byte, trail = (unsigned char)trail_byte;
    for (size_t i = 0; i < sizeof user_defined_areas / sizeof user_defined_areas[0]; ++i) {
        unsigned first_trail = user_defined_areas[i].first_trail;
        unsigned last_trail = user_defined_areas[i].last_trail;
        if (lead < user_defined_areas[i].first_lead || lead > user_defined_areas[i].last_lead ||
            trail < first_trail || trail > last_trail || trail == 0x7F)
            continue;
        unsigned row = last_trail - first_trail + 1 - (first_trail < 0x7F && 0x7F < last_trail);
        unsigned column = trail - first_trail - (first_trail < 0x7F && 0x7F < trail);
        return user_defined_areas[i].first_code_point + (lead - user_defined_areas[i].first_lead) * row +
               column;
    }
    return 0;
}
#endif

/* The document's text is GBK (code page 936). Returns it as UTF-8 in memory
 * the caller frees, or NULL. */
static char *gbk_to_utf8(const char *gbk)
{
#if defined(_WIN32)
    int wide_length = MultiByteToWideChar(936, 0, gbk, -1, NULL, 0);
    wchar_t *wide = wide_length > 0 ? malloc(wide_length * sizeof *wide) : NULL;
    char *utf8 = NULL;
    if (wide && MultiByteToWideChar(936, 0, gbk, -1, wide, wide_length) > 0) {
        int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, NULL, 0, NULL, NULL);
        utf8 = length > 0 ? malloc(length) : NULL;
        if (utf8) WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8, length, NULL, NULL);
    }
    free(wide);
    return utf8;
#else
    /* One GBK byte never takes more than three bytes of UTF-8. */
    size_t in_left = strlen(gbk), out_left = 3 * in_left;
    char *utf8 = malloc(out_left + 1), *in = (char *)gbk, *out = utf8;
    iconv_t cd = iconv_open("UTF-8", "CP936");
    if (!utf8 || cd == (iconv_t)-1) {
        free(utf8);
        return NULL;
    }
    while (in_left > 0 && iconv(cd, &in, &in_left, &out, &out_left) == (size_t)-1) {
        if (errno != EILSEQ && errno != EINVAL) break;
        unsigned code_point = in_left > 1 ? user_defined_character(in[0], in[1]) : 0;
        if (code_point) {
            *out++ = (char)(0xE0 | code_point >> 12);
            *out++ = (char)(0x80 | (code_point >> 6 & 0x3F));
            *out++ = (char)(0x80 | (code_point & 0x3F));
            out_left -= 3;
            in += 2;
            in_left -= 2;
            continue;
        }
        *out++ = '?'; /* a byte that is not GBK */
        --out_left;
        ++in;
        --in_left;
    }
    iconv_close(cd);
    *out = '\0';
    return utf8;
#endif
}

int main(int argc, char **argv)
{
    const char *path = argc > 1 ? argv[1] : DEFAULT_LIBRARY;
#if defined(_WIN32)
    HMODULE library = LoadLibraryA(path);
    /* Through void (*)(void): GetProcAddress's type matches no real export. */
    ReadCardFn read_card =
        library ? (ReadCardFn)(void (*)(void))GetProcAddress(library, "Tolvar_ReadCard") : NULL;
    if (!read_card) {
        fprintf(stderr, "read_card: cannot load %s (error %lu)\n", path, GetLastError());
        return 2;
    }
#else
    void *library = dlopen(path, RTLD_NOW);
    ReadCardFn read_card = library ? (ReadCardFn)dlsym(library, "Tolvar_ReadCard") : NULL;
    if (!read_card) {
        fprintf(stderr, "read_card: cannot load %s: %s\n", path, dlerror());
        return 2;
    }
#endif

    /* The library is not told the buffer's length: give it at least the
     * minimum. It writes one line of JSON, a line feed and a NUL. */
    char *buffer = calloc(1, TOLVAR_READER_MIN_BUFFER_SIZE);
    if (!buffer) return 2;
    int code = read_card(buffer);
    /* Decoded whole, to print it. A C host that parses the JSON would parse
     * the GBK bytes first and decode each string after: that order needs
     * the uncommon-character list empty (the integration guide, section 5). */
    char *document = gbk_to_utf8(buffer);
    fputs(document ? document : buffer, stdout);
    printf("Tolvar_ReadCard: %d\n", code);
    free(document);
    free(buffer);

#if defined(_WIN32)
    FreeLibrary(library);
#else
    dlclose(library);
#endif
    return code == TOLVAR_OK ? 0 : 1;
}
