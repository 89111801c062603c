/*
 * round_trip.c - what a direct read costs a host per call, built once for
 * each width: the 32-bit build reads in process through tolvar_reader.dll,
 * the 64-bit build through tolvar_reader64.dll, whose companion process its
 * untimed first call starts, so that its timed calls are the round trip to
 * the companion and the same read there.
 *
 *   round_trip LIBRARY READS
 *
 * Prints "reads N median_us M min_us L" on standard error; the library's
 * console lines go to standard output (bench/run-bridge sends them to the
 * null device). Exit status 0, or 1 when the library did not load or a read
 * did not succeed.
 */
#include <stdio.h>
#include <stdlib.h>

#include <windows.h>

#include "tolvar_reader.h"

typedef int(TOLVAR_CALL *ReadCardFn)(char *buffer);

static int by_value(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv)
{
    if (argc != 3 || atoi(argv[2]) < 1) {
        fprintf(stderr, "usage: round_trip LIBRARY READS\n");
        return 1;
    }
    int reads = atoi(argv[2]);
    HMODULE library = LoadLibraryA(argv[1]);
    ReadCardFn read_card =
        library ? (ReadCardFn)(void (*)(void))GetProcAddress(library, "Tolvar_ReadCard") : NULL;
    char *buffer = calloc(1, TOLVAR_READER_MIN_BUFFER_SIZE);
    double *took = calloc((size_t)reads, sizeof *took);
    if (!read_card || !buffer || !took) {
        fprintf(stderr, "round_trip: cannot load %s (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    /* Untimed: loads the driver's folder into the caches, and starts the
     * 64-bit DLL's companion. */
    if (read_card(buffer) != TOLVAR_OK) {
        fprintf(stderr, "round_trip: the first read did not succeed: %s", buffer);
        return 1;
    }
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    for (int i = 0; i < reads; ++i) {
        QueryPerformanceCounter(&start);
        int code = read_card(buffer);
        QueryPerformanceCounter(&end);
        if (code != TOLVAR_OK) {
            fprintf(stderr, "round_trip: read %d ended %d: %s", i + 1, code, buffer);
            return 1;
        }
        took[i] = (double)(end.QuadPart - start.QuadPart) * 1e6 / (double)frequency.QuadPart;
    }
    qsort(took, (size_t)reads, sizeof *took, by_value);
    fprintf(stderr, "reads %d median_us %.1f min_us %.1f\n", reads, took[reads / 2], took[0]);
    return 0;
}
