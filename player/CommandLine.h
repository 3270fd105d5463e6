// Command lines of both variants; main thread, at start-up.
#pragma once

// Parse the arguments of each variant into the player state. Return only on
// success; every rejection prints the usage and ends with exit code 13.
void parseUnicastOptions(int argc, char** argv);
void parseMulticastOptions(int argc, char** argv);
void printUnicastUsage();
void printMulticastUsage();
