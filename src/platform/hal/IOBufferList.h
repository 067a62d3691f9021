#pragma once

#include "platform/audio/AudioBufferList.h"

// The buffers an I/O unit hands to its callbacks: the graph's own buffer list (one entry per
// buffer, each with its channel count, byte size and memory), so units, ring buffers and
// render blocks share one view. Fixed size: callbacks never allocate.
using IOBuffer = AudioBuffer;
using IOBufferList = AudioBufferList;
