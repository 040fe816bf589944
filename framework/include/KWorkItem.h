// The work item of an owner (request queues, the PnP notification watcher); freed with its holder.
#pragma once

#include "wdm.h"

class KWorkItemHolder {
public:
  KWorkItemHolder() : m_item(nullptr) {}
  ~KWorkItemHolder();

  KWorkItemHolder(const KWorkItemHolder&) = delete;
  KWorkItemHolder& operator=(const KWorkItemHolder&) = delete;

  bool Allocate(PDEVICE_OBJECT deviceObject);
  PIO_WORKITEM Item() const { return m_item; }

private:
  PIO_WORKITEM m_item;
};
