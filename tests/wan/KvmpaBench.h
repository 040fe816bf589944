// Bench of kvmpa's NDIS side: the test image (kvmpa with the scripted line) installed as the service kvmpa, its
// root devnode ROOT\kvmpa\0000 started by the PnP manager, and the stand-in of NDISWAN and the TAPI proxy bound
// to it. The kernel's stops are collected; a test that expects none fails on any.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "NdisWanStandIn.h"
#include "ScriptedLine.h"
#include "ke_control.h"
#include "pnp_manager.h"

class KvmpaTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // The Debug values of the service; a NULL name leaves the value out.
  void WriteMasks(const char16_t* CommonName, ULONG CommonType, const void* Common, ULONG CommonLength);
  NTSTATUS Start(bool WithStandIn = true);
  void Remove();

  // kvmpa's DbgPrint lines, without the module prefix of the capture.
  std::vector<std::string> DriverLines();
  std::vector<KI_STOP> TakeStops();

  // The VC the stand-in makes for outgoing calls, and its scripted line.
  STANDIN_VC* OutgoingVc(scripted::LINE** Line);
  std::vector<std::string> LineOperations(scripted::LINE* Line);
  // Waits (real time, bounded) until the line has recorded at least Count operations.
  bool WaitLineOperations(scripted::LINE* Line, ULONG Count);

  PKV_DEVNODE Devnode = NULL;
  std::string DriverDirectory;

private:
  std::mutex StopLock;
  std::vector<KI_STOP> StopList;
};
