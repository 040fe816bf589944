// The listen parameters of one LISTEN_REQ (the 16 octets from offset 8: controller, info mask, CIP mask, CIP mask 2),
// kept in the application's listen list, and the PLCI of the call last offered through them.
#pragma once

#include "wdm.h"

class CPlci;

class CListenDescriptor {
public:
  static constexpr ULONG ParameterOffset = 8;
  static constexpr ULONG ParameterSize = 16;

  explicit CListenDescriptor(const UCHAR* listenReq);
  // Virtual so that the link lies behind the vtable, where the application's listen list expects it.
  virtual ~CListenDescriptor() = default;

  CListenDescriptor(const CListenDescriptor&) = delete;
  CListenDescriptor& operator=(const CListenDescriptor&) = delete;

  ULONG controller() const { return m_controller; }
  ULONG infoMask() const { return m_infoMask; }
  ULONG cipMask() const { return m_cipMask; }
  bool sameParameters(const UCHAR* listenReq) const;
  CPlci* plci() const { return m_plci; }
  void setPlci(CPlci* plci) { m_plci = plci; }

private:
  LIST_ENTRY m_link;
  ULONG m_controller;
  ULONG m_infoMask;
  ULONG m_cipMask;
  ULONG m_cipMask2;
  CPlci* m_plci;
};
