#pragma once

// Sets the latency targets, samples the held latency and requests
// adjustments. False: the player must stop.
bool updateLatency();
