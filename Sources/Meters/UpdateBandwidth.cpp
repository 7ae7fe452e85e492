#include "Meters/UpdateBandwidth.h"

// Ticks every 20 s, needs spans over 15 s, and stops on the first non-zero rate.
UpdateBandwidth::UpdateBandwidth(MeterClock clock) : RateMeter(15.0, true, std::move(clock)) { setUpdateInterval(20.0); }
