#include "LatencyController.h"

bool updateLatency() { return true; }
