#pragma once

#include "mivo_shifter.h"

// The stretcher's analysis window. The shifter uses the short one (see mivo_shifter.cpp);
// the standard one is kept reachable so the benchmark can compare the two.
enum class ShifterWindow { shortWindow, standardWindow };

// mivo_shifter_create with a chosen window.
mivo_shifter* mivoShifterCreate(int32_t channels, double sampleRate, ShifterWindow window);
