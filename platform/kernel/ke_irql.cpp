#include "ke_thread.h"
#include "vf_stop.h"

extern "C" {

KIRQL NTAPI KeGetCurrentIrql(VOID)
{
  return KiCurrentThread()->Irql;
}

VOID NTAPI KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
  PKTHREAD Thread = KiCurrentThread();
  if (NewIrql < Thread->Irql || NewIrql > HIGH_LEVEL) {
    VfStop(IRQL_NOT_GREATER_OR_EQUAL, KI_CALLER(), "KeRaiseIrql to an IRQL below the current one", Thread->Irql,
           NewIrql);
    *OldIrql = Thread->Irql;
    return;
  }
  *OldIrql = Thread->Irql;
  KiSetIrql(Thread, NewIrql);
}

VOID NTAPI KeLowerIrql(KIRQL NewIrql)
{
  PKTHREAD Thread = KiCurrentThread();
  if (NewIrql > Thread->Irql) {
    VfStop(IRQL_NOT_LESS_OR_EQUAL, KI_CALLER(), "KeLowerIrql to an IRQL above the current one", Thread->Irql, NewIrql);
    return;
  }
  if (NewIrql < DISPATCH_LEVEL && Thread->SpinLocksHeld != 0) {
    VfStop(DRIVER_VERIFIER_DETECTED_VIOLATION, KI_CALLER(), "IRQL lowered below DISPATCH_LEVEL with a spin lock held",
           Thread->Irql, NewIrql, Thread->SpinLocksHeld);
    return;
  }
  KiSetIrql(Thread, NewIrql);
}

KIRQL NTAPI KeRaiseIrqlToDpcLevel(VOID)
{
  PKTHREAD Thread = KiCurrentThread();
  KIRQL Old = Thread->Irql;
  if (Old > DISPATCH_LEVEL) {
    VfStop(IRQL_NOT_GREATER_OR_EQUAL, KI_CALLER(), "KeRaiseIrqlToDpcLevel above DISPATCH_LEVEL", Old, DISPATCH_LEVEL);
    return Old;
  }
  KiSetIrql(Thread, DISPATCH_LEVEL);
  return Old;
}

ULONG NTAPI KeGetCurrentProcessorNumber(VOID)
{
  PKTHREAD Thread = KiCurrentThread();
  return Thread->Kind == KTHREAD_KIND::Dpc ? Thread->Processor : 0;
}

VOID NTAPI KeEnterCriticalRegion(VOID)
{
  KiCurrentThread()->CriticalRegion++;
}

VOID NTAPI KeLeaveCriticalRegion(VOID)
{
  PKTHREAD Thread = KiCurrentThread();
  if (Thread->CriticalRegion == 0) {
    VfStop(APC_INDEX_MISMATCH, KI_CALLER(), "KeLeaveCriticalRegion without KeEnterCriticalRegion");
    return;
  }
  Thread->CriticalRegion--;
}

BOOLEAN NTAPI KeAreApcsDisabled(VOID)
{
  PKTHREAD Thread = KiCurrentThread();
  return (BOOLEAN)(Thread->CriticalRegion != 0 || Thread->Irql >= APC_LEVEL);
}

} // extern "C"
