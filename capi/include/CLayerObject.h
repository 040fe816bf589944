// The base of the objects that handle transfer control blocks for an application: the PLCI, the NCCI and the layer-1
// interface. A block put to it is routed by the subcommand of its command word.
#pragma once

#include "KList.h"
#include "wdm.h"

class CCApplication;
class CCapiL1Interface;
class CTransferControlBlock;

class CLayerObject {
public:
  CLayerObject();
  virtual ~CLayerObject() = default;

  CLayerObject(const CLayerObject&) = delete;
  CLayerObject& operator=(const CLayerObject&) = delete;

  virtual void init(CCApplication* application, CCapiL1Interface* l1);
  // RESP to dispatchResponse, IND to dispatchIndication, CONF to dispatchConfirmation, REQ and the internal commands to
  // dispatchRequest.
  virtual void putMessage(CTransferControlBlock* block);
  virtual void setId(ULONG value);
  virtual void dispatchRequest(CTransferControlBlock*) {}
  virtual void dispatchConfirmation(CTransferControlBlock*) {}
  virtual void dispatchIndication(CTransferControlBlock*) {}
  virtual void dispatchResponse(CTransferControlBlock*) {}

  CCApplication* application() const { return m_application; }
  CCapiL1Interface* layer1() const { return m_l1; }
  ULONG value() const { return m_value; }
  ULONG releaseFlag() const { return m_releaseFlag; }
  void setReleaseFlag(ULONG flag) { m_releaseFlag = flag; }

private:
  LIST_ENTRY m_link; // first behind the vtable: the offset the spin-locked
                     // lists expect
  CCApplication* m_application;
  ULONG m_value;
  CCapiL1Interface* m_l1;
  ULONG m_releaseFlag;
};

// Every PLCI of every application, in creation order: PLCIs are found in it by (application, value) and by call
// reference.
KSpinLockedList& globalPlciList();

// The first object of a list of layer objects for which match answers true, looked for under the list's lock; match
// runs under it, so that no object of the list is freed while it looks at one, and must not take that lock again.
template <class Object, class Match>
Object* findUnderLock(KSpinLockedList& list, Match match)
{
  Object* found = nullptr;
  list.spinListLock();
  KLinkedList& objects = list.lockedList();
  for (PVOID element = objects.Head(); element != nullptr && found == nullptr; element = objects.Next(element)) {
    auto* object = static_cast<Object*>(static_cast<CLayerObject*>(element));
    if (match(object)) {
      found = object;
    }
  }
  list.spinListUnlock();
  return found;
}
