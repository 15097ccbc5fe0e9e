// Between the stop handler and the UDP channels on Windows.
#pragma once

/// Wakes the UDP layer's waits so that they look at the interrupt flag at
/// once; safe from the console's control handler thread.
void WakeUDPWaits();
