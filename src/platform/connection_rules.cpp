#include "connection_rules.h"

#include <algorithm>

Admission Admit(std::size_t open, std::size_t fromAddress, bool canEvict,
                const ConnectionLimits& limits) {
  if (fromAddress >= limits.perAddress) return Admission::kRefuseAddress;
  if (open < limits.total) return Admission::kAccept;
  return canEvict ? Admission::kEvict : Admission::kRefuseTotal;
}

long long CutAtMs(ConnectionPhase phase, long long sinceMs, const ConnectionLimits& limits) {
  switch (phase) {
    case ConnectionPhase::kSilent:
      return sinceMs + std::min(limits.firstRequestMs, limits.requestMs);
    case ConnectionPhase::kIdle:
      return sinceMs + limits.requestMs;
    case ConnectionPhase::kInRequest:
      break;
  }
  return -1;
}

bool Evictable(ConnectionPhase phase) { return phase != ConnectionPhase::kInRequest; }

bool EvictsBefore(const ConnectionAge& a, const ConnectionAge& b) {
  if (!Evictable(a.phase)) return false;
  if (!Evictable(b.phase)) return true;
  if (a.phase != b.phase) return a.phase == ConnectionPhase::kSilent;
  if (a.sinceMs != b.sinceMs) return a.sinceMs < b.sinceMs;
  return a.order < b.order;
}
