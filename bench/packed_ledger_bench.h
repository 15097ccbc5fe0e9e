// What a resting lane's letters cost ombrel-send: the bytes of a packed
// ledger, in the lane and on the heap, and the time of the Unpack and Pack
// each exchange makes, for the ledgers a fleet's lanes rest with.
#pragma once

/// Prints the figures of packed ledgers, one line a ledger's shape.
void RunPackedLedgerFigures();
