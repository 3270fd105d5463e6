#include "CommandLine.h"

void parseUnicastOptions(int, char**) {}
void parseMulticastOptions(int, char**) {}
void printUnicastUsage() {}
void printMulticastUsage() {}
