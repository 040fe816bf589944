#include "vf_lockorder.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "ke_thread.h"
#include "vf_stop.h"

namespace {

// Driver Verifier's deadlock-detection parameter for "locks taken in an order that can deadlock".
constexpr ULONG_PTR DeadlockDetected = 0x1001;

struct LOCK_NODE {
  std::set<const void*> After;  // locks taken while this one was held
  std::set<const void*> Before; // locks held while this one was taken
};

struct LOCK_GRAPH {
  std::mutex Lock;
  std::map<const void*, LOCK_NODE> Nodes;
  std::atomic<bool> Empty{true};
};

LOCK_GRAPH& Graph()
{
  static LOCK_GRAPH* State = new LOCK_GRAPH;
  return *State;
}

bool ReachesLocked(LOCK_GRAPH& G, const void* From, const void* To)
{
  std::set<const void*> Seen;
  std::vector<const void*> Open{From};
  while (!Open.empty()) {
    const void* Node = Open.back();
    Open.pop_back();
    if (Node == To) {
      return true;
    }
    auto Found = G.Nodes.find(Node);
    if (Found == G.Nodes.end() || !Seen.insert(Node).second) {
      continue;
    }
    Open.insert(Open.end(), Found->second.After.begin(), Found->second.After.end());
  }
  return false;
}

} // namespace

void VfCheckLockOrder(PKTHREAD Thread, const void* Lock, VF_LOCK_KIND Kind, const void* Caller)
{
  UNREFERENCED_PARAMETER(Kind);
  if (Thread->LocksHeld.empty()) {
    return;
  }
  LOCK_GRAPH& G = Graph();
  const void* Inverted = NULL;
  {
    std::lock_guard<std::mutex> Guard(G.Lock);
    for (const VF_HELD_LOCK& Held : Thread->LocksHeld) {
      if (Held.Lock == Lock) {
        continue;
      }
      LOCK_NODE& Earlier = G.Nodes[Held.Lock];
      if (Earlier.After.count(Lock) != 0) {
        continue;
      }
      if (ReachesLocked(G, Lock, Held.Lock)) {
        Inverted = Held.Lock;
        break;
      }
      Earlier.After.insert(Lock);
      G.Nodes[Lock].Before.insert(Held.Lock);
      G.Empty.store(false, std::memory_order_relaxed);
    }
  }
  if (Inverted != NULL) {
    VfStop(DRIVER_VERIFIER_DETECTED_VIOLATION, Caller,
           "lock taken while holding a lock that elsewhere was taken after it (deadlock)", DeadlockDetected,
           (ULONG_PTR)Lock, (ULONG_PTR)Inverted);
  }
}

void VfNoteLockHeld(PKTHREAD Thread, const void* Lock, VF_LOCK_KIND Kind)
{
  Thread->LocksHeld.push_back(VF_HELD_LOCK{Lock, Kind});
}

void VfNoteLockReleased(PKTHREAD Thread, const void* Lock)
{
  auto& Held = Thread->LocksHeld;
  for (auto Entry = Held.rbegin(); Entry != Held.rend(); ++Entry) {
    if (Entry->Lock == Lock) {
      Held.erase(std::next(Entry).base());
      return;
    }
  }
}

bool VfHoldsLock(PKTHREAD Thread, const void* Lock)
{
  return std::any_of(Thread->LocksHeld.begin(), Thread->LocksHeld.end(),
                     [Lock](const VF_HELD_LOCK& Held) { return Held.Lock == Lock; });
}

ULONG VfLocksHeld(PKTHREAD Thread, VF_LOCK_KIND Kind)
{
  return (ULONG)std::count_if(Thread->LocksHeld.begin(), Thread->LocksHeld.end(),
                              [Kind](const VF_HELD_LOCK& Held) { return Held.Kind == Kind; });
}

void VfForgetHeldLocks(PKTHREAD Thread, VF_LOCK_KIND Kind)
{
  auto& Held = Thread->LocksHeld;
  Held.erase(std::remove_if(Held.begin(), Held.end(), [Kind](const VF_HELD_LOCK& Entry) { return Entry.Kind == Kind; }),
             Held.end());
}

void VfForgetLocks(const void* Base, SIZE_T Size)
{
  LOCK_GRAPH& G = Graph();
  if (G.Empty.load(std::memory_order_relaxed)) {
    return;
  }
  std::lock_guard<std::mutex> Guard(G.Lock);
  auto First = G.Nodes.lower_bound(Base);
  auto Last = G.Nodes.lower_bound((const void*)((const UCHAR*)Base + (Size != 0 ? Size : 1)));
  for (auto Node = First; Node != Last; ++Node) {
    for (const void* Later : Node->second.After) {
      auto Found = G.Nodes.find(Later);
      if (Found != G.Nodes.end()) {
        Found->second.Before.erase(Node->first);
      }
    }
    for (const void* Earlier : Node->second.Before) {
      auto Found = G.Nodes.find(Earlier);
      if (Found != G.Nodes.end()) {
        Found->second.After.erase(Node->first);
      }
    }
  }
  G.Nodes.erase(First, Last);
  G.Empty.store(G.Nodes.empty(), std::memory_order_relaxed);
}
