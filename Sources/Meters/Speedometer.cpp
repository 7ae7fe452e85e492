#include "Meters/Speedometer.h"

// Ticks every second; spans of 0.1 s or less report 0.
Speedometer::Speedometer(MeterClock clock) : RateMeter(0.1, false, std::move(clock)) { setUpdateInterval(1.0); }
