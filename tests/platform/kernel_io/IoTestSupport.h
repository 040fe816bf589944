// Test bench of the I/O manager: an in-process driver whose devices take their behaviour from the test, and a
// recorder of verifier stops.
#pragma once

#include <gtest/gtest.h>

#include <wdm.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "io_manager.h"
#include "ke_control.h"
#include "ldr_loader.h"

using DISPATCH_HANDLER = std::function<NTSTATUS(PDEVICE_OBJECT DeviceObject, PIRP Irp)>;

// What one device of the bench driver does per major function; unset majors complete with STATUS_SUCCESS.
struct BENCH_DEVICE {
  PDEVICE_OBJECT Device = NULL;
  DISPATCH_HANDLER Handler[IRP_MJ_MAXIMUM_FUNCTION + 1];
  std::vector<UCHAR> Seen; // majors in the order they arrived
  std::vector<std::u16string> CreateNames;
  std::mutex Lock;
};

NTSTATUS CompleteIrp(PIRP Irp, NTSTATUS Status, ULONG_PTR Information = 0);

class IoBench : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // A device of the bench driver, named when Name is given; DO_ flags added to its Flags.
  BENCH_DEVICE* CreateDevice(const char16_t* Name = NULL, ULONG Flags = 0, BOOLEAN Exclusive = FALSE);
  void DeleteDevice(BENCH_DEVICE* Device);
  NTSTATUS CreateLink(const char16_t* Link, const char16_t* Target);
  void DeleteLink(const char16_t* Link);

  // The stops so far, and whether one names the rule.
  std::vector<KI_STOP> Stops();
  bool Stopped(const std::string& RuleFragment);
  void ForgetStops();

  PDRIVER_OBJECT Driver = NULL;

private:
  std::vector<std::unique_ptr<BENCH_DEVICE>> Devices;
  std::vector<std::u16string> Links;
  std::mutex StopLock;
  std::vector<KI_STOP> StopList;
};

UNICODE_STRING Ustr(const char16_t* Text);
std::string Narrow(const std::u16string& Text);
