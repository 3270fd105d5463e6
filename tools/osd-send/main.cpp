// Posts display events by hand, through the player's own display client:
//   osd-send print X Y TEXT | clear N | clearall | logo N | pal | ntsc | blank
//            | initgenlock | forcegenlock | genlock
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "OSD.h"

static int usage()
{
    fprintf(stderr,
            "usage: osd-send print X Y TEXT | clear N | clearall | logo N | pal | ntsc | blank | initgenlock | "
            "forcegenlock | genlock\n");
    // Status 2 marks a wrong command line, apart from the 1 that main returns when an event could
    // not be posted.
    return 2;
}

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const char* kind = argv[1];
    // Text that is not a number gives 0, as atoi reports no error. The kinds without an argument
    // ignore this value.
    int first = argc > 2 ? atoi(argv[2]) : 0;
    bool posted;
    // The kinds with arguments are tried first, each with its exact count; the later argc != 2
    // test then turns away both a wrong count and extra words. TEXT has to be one shell argument,
    // and going through "%s" keeps percent signs in it literal.
    if (strcmp(kind, "print") == 0 && argc == 5)
        posted = osdPrintf(first, atoi(argv[3]), "%s", argv[4]);
    else if (strcmp(kind, "clear") == 0 && argc == 3)
        posted = osdClear(first);
    else if (strcmp(kind, "logo") == 0 && argc == 3)
        posted = osdEnableLogo(first);
    else if (argc != 2)
        return usage();
    else if (strcmp(kind, "clearall") == 0)
        posted = osdClearAll();
    else if (strcmp(kind, "pal") == 0)
        posted = osdSetPAL();
    else if (strcmp(kind, "ntsc") == 0)
        posted = osdSetNTSC();
    else if (strcmp(kind, "blank") == 0)
        posted = osdBlank();
    else if (strcmp(kind, "initgenlock") == 0)
        posted = initGenlock();
    else if (strcmp(kind, "forcegenlock") == 0)
        posted = forceGenlock();
    else if (strcmp(kind, "genlock") == 0)
        posted = requestGenlock();
    else
        return usage();
    return posted ? 0 : 1;
}
