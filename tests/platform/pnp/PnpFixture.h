// Bench of the PnP and power manager tests: the PnP test driver installed as an image, devnodes made from a short
// description, what the recording bus PDO saw as readable sequences, and the verifier's stops.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ke_control.h"
#include "pnp_manager.h"

using PARAMETERS = std::initializer_list<std::pair<const char16_t*, ULONG>>;

class PnpTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // A root devnode ROOT\kvtest\<Instance> served by kvpnpdrv; its device parameters are set before AddDevice.
  PKV_DEVNODE Plug(const char16_t* Instance, PARAMETERS Parameters = {}, const DEVICE_CAPABILITIES* Capabilities = NULL,
                   NTSTATUS* Status = NULL);
  void SetParameter(PKV_DEVNODE Devnode, const char16_t* Name, ULONG Value);

  // "START", "QUERY_DEVICE_RELATIONS Bus", ...: the PnP IRPs the PDO saw; each also checked to have come at
  // PASSIVE_LEVEL on the PnP thread.
  std::vector<std::string> PnpSequence(PKV_DEVNODE Devnode);
  // "QUERY_POWER S3", "SET_POWER D3", "WAIT_WAKE": the power IRPs the PDO saw, each checked to have come at
  // PASSIVE_LEVEL (the PDO is power-pageable).
  std::vector<std::string> PowerSequence(PKV_DEVNODE Devnode);
  // The test driver's DbgPrint lines without "kvpnpdrv: ".
  std::vector<std::string> DriverLines();
  bool DriverLoaded();

  // Takes the stops so far; TearDown fails the test on any left untaken.
  std::vector<KI_STOP> TakeStops();

  std::string DriverDirectory;

private:
  std::mutex StopLock;
  std::vector<KI_STOP> StopList;
};

std::string Narrow(const std::u16string& Text);
UNICODE_STRING Ustr(std::u16string& Text);
