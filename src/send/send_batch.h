// ombrel-send's exchanges: the commands of the arguments, or the lines of
// standard input as they are read, each at every device, all devices at
// once through the exchange engine, -c times over at the period given.
// It reaches the network and the clocks only through the engine's two
// interfaces.
#pragma once

#include <cstdio>

#include "exchange_engine.h"
#include "send_output.h"

/// Sends the commands of `out`'s options (the lines of `input` when they
/// give none) to every device of `out`, over `transport` with its ports
/// open, on `clock`; prints each exchange once every device has done it,
/// and with -c the summaries. Returns the exit status.
int SendBatch(SendOutput* out, ExchangeTransport* transport, EngineClock* clock,
              std::FILE* input);
