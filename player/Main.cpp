// The player's main: both variants, by the name it is started under.
#include "Lifecycle.h"

int main(int argc, char** argv)
{
    return runPlayer(argc, argv);
}
