// Interlocked operations, as the Windows compiler's intrinsics give them to kernel and user-mode code alike: full
// barriers.
#pragma once

#include "wintypes.h"

inline __attribute__((always_inline)) LONG InterlockedIncrement(LONG volatile* Addend)
{
  return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline __attribute__((always_inline)) LONG InterlockedDecrement(LONG volatile* Addend)
{
  return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline __attribute__((always_inline)) LONG InterlockedExchange(LONG volatile* Target, LONG Value)
{
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline __attribute__((always_inline)) LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value)
{
  return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
inline __attribute__((always_inline)) LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange,
                                                                      LONG Comparand)
{
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return Comparand;
}
inline __attribute__((always_inline)) LONG InterlockedOr(LONG volatile* Destination, LONG Value)
{
  return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
inline __attribute__((always_inline)) LONG InterlockedAnd(LONG volatile* Destination, LONG Value)
{
  return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
inline __attribute__((always_inline)) LONG InterlockedXor(LONG volatile* Destination, LONG Value)
{
  return __atomic_fetch_xor(Destination, Value, __ATOMIC_SEQ_CST);
}
inline __attribute__((always_inline)) LONG64 InterlockedIncrement64(LONG64 volatile* Addend)
{
  return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline __attribute__((always_inline)) LONG64 InterlockedDecrement64(LONG64 volatile* Addend)
{
  return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline __attribute__((always_inline)) LONG64 InterlockedExchange64(LONG64 volatile* Target, LONG64 Value)
{
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline __attribute__((always_inline)) LONG64 InterlockedExchangeAdd64(LONG64 volatile* Addend, LONG64 Value)
{
  return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
inline __attribute__((always_inline)) LONG64 InterlockedCompareExchange64(LONG64 volatile* Destination, LONG64 Exchange,
                                                                          LONG64 Comparand)
{
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return Comparand;
}
inline __attribute__((always_inline)) PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value)
{
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline __attribute__((always_inline)) PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination,
                                                                              PVOID Exchange, PVOID Comparand)
{
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return Comparand;
}
