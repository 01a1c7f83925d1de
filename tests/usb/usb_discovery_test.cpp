// Finding the KVM's interface in the sysfs device listing, and ordering the
// candidates.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "usb/usb_candidate.hpp"
#include "usb/usb_discovery.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using test::TempDir;
using test::write_file;

// A sysfs tree in the kernel's shape: device folders and, beside them,
// "<device>:<config>.<interface>" folders.
class SysfsTree {
 public:
  // list_usb_devices is given this root, and the device folders are written beneath it under
  // sys/bus/usb/devices.
  std::filesystem::path root() const { return dir_.path(); }
  std::filesystem::path devices() const { return dir_ / "sys/bus/usb/devices"; }

  // Writes each attribute as a separate file ending in a newline. Ids are hex text without a
  // prefix, so "abcd" is read back as 0xabcd. A null product leaves the product file out.
  void device(const std::string& name, int bus, int address, const std::string& vendor,
              const std::string& product_id, const char* product) {
    auto folder = devices() / name;
    write_file(folder / "busnum", std::to_string(bus) + "\n");
    write_file(folder / "devnum", std::to_string(address) + "\n");
    write_file(folder / "idVendor", vendor + "\n");
    write_file(folder / "idProduct", product_id + "\n");
    if (product) write_file(folder / "product", std::string(product) + "\n");
  }

  // The folder name ties the interface to its device folder, and each value is written as hex
  // text.
  void interface(const std::string& name, const std::string& number, const std::string& klass,
                 const std::string& subclass, const std::string& protocol) {
    auto folder = devices() / name;
    write_file(folder / "bInterfaceNumber", number + "\n");
    write_file(folder / "bInterfaceClass", klass + "\n");
    write_file(folder / "bInterfaceSubClass", subclass + "\n");
    write_file(folder / "bInterfaceProtocol", protocol + "\n");
  }

 private:
  TempDir dir_;
};

// The folders are created out of order, yet the result comes sorted by bus and then address:
// (1,1), (1,12), (2,3). The interfaces of 2-1 come back by number even though 1.1 was written
// first.
TEST(UsbDiscovery, ReadsEveryDeviceAndItsInterfacesInBusAndAddressOrder) {
  SysfsTree sysfs;
  sysfs.device("usb1", 1, 1, "1d6b", "0002", "xHCI Host Controller");
  sysfs.interface("1-0:1.0", "00", "09", "00", "00");
  sysfs.device("2-1", 2, 3, "abcd", "00ef", nullptr);
  sysfs.interface("2-1:1.1", "01", "ff", "4a", "01");
  sysfs.interface("2-1:1.0", "00", "03", "01", "02");
  sysfs.device("1-1", 1, 12, "1d6b", "0104", "Tarvek USB Emulation Device");
  sysfs.interface("1-1:1.0", "00", "ff", "4a", "01");

  auto devices = list_usb_devices(sysfs.root());
  ASSERT_TRUE(devices) << devices.error().message;
  // Interface folders are not counted as devices, so three folders with ids give exactly three
  // entries.
  ASSERT_EQ(devices->size(), 3u);
  const auto& hub = (*devices)[0];
  EXPECT_EQ(hub.bus_number, 1);
  EXPECT_EQ(hub.address, 1);
  const auto& kvm = (*devices)[1];
  EXPECT_EQ(kvm.bus_number, 1);
  EXPECT_EQ(kvm.address, 12);
  EXPECT_EQ(kvm.vendor_id, 0x1d6b);
  EXPECT_EQ(kvm.product_id, 0x0104);
  EXPECT_EQ(kvm.product, "Tarvek USB Emulation Device");
  ASSERT_EQ(kvm.interfaces.size(), 1u);
  EXPECT_EQ(kvm.interfaces[0].class_code, 0xff);
  EXPECT_EQ(kvm.interfaces[0].subclass, 0x4a);
  EXPECT_EQ(kvm.interfaces[0].protocol, 0x01);
  const auto& other = (*devices)[2];
  EXPECT_EQ(other.vendor_id, 0xabcd);
  EXPECT_EQ(other.product_id, 0x00ef);
  EXPECT_EQ(other.product, std::nullopt);
  ASSERT_EQ(other.interfaces.size(), 2u);
  EXPECT_EQ(other.interfaces[0].number, 0);
  EXPECT_EQ(other.interfaces[0].class_code, 0x03);
  EXPECT_EQ(other.interfaces[1].number, 1);
}

// A device folder with missing attributes is skipped, not an error. 1-2 has no attributes at all
// and 1-3 lacks only idProduct, so of the three devices only address 2 is listed.
TEST(UsbDiscovery, LeavesOutADeviceWhoseFilesVanishDuringTheScan) {
  SysfsTree sysfs;
  sysfs.device("1-1", 1, 2, "1d6b", "0104", "Tarvek USB Emulation Device");
  sysfs.interface("1-1:1.0", "00", "ff", "4a", "01");
  // Unplugged while listed: the folder is still there, its attributes are not.
  std::filesystem::create_directories(sysfs.devices() / "1-2");
  sysfs.interface("1-2:1.0", "00", "ff", "4a", "01");
  sysfs.device("1-3", 1, 4, "1d6b", "0104", "Tarvek USB Emulation Device");
  // Removing a single attribute file is enough to drop the device.
  std::filesystem::remove(sysfs.devices() / "1-3" / "idProduct");

  auto devices = list_usb_devices(sysfs.root());
  ASSERT_TRUE(devices) << devices.error().message;
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].address, 2);
}

// Only a listing folder that is absent or cannot be opened fails the whole call, and each case has
// its own message.
TEST(UsbDiscovery, FailsOnlyWhenTheListingItselfCannotBeRead) {
  TempDir missing;
  auto absent = list_usb_devices(missing.path());
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message, "/sys/bus/usb/devices/ not found");

  TempDir not_a_folder;
  // A regular file in place of the folder makes the open fail, and the error text from the system
  // is added to the message.
  write_file(not_a_folder / "sys/bus/usb/devices", "");
  auto unreadable = list_usb_devices(not_a_folder.path());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message, "failed to open /sys/bus/usb/devices/: Not a directory");
}

// Every device built here is on bus 1 and has the default vendor and product ids unless they are
// given.
UsbDeviceInfo device(uint8_t address, std::optional<std::string> product,
                     std::vector<UsbInterfaceInfo> interfaces, uint16_t vendor = 0x1d6b,
                     uint16_t product_id = 0x0104) {
  return {1, address, vendor, product_id, std::move(product), std::move(interfaces)};
}

const UsbInterfaceInfo kvm_interface_0{0, 0xff, 0x4a, 0x01};
const UsbInterfaceInfo kvm_interface_2{2, 0xff, 0x4a, 0x01};

// In device 2, each interface differs from the interface triple ff/4a/01 in one field only:
// protocol, subclass or class. So only device 3 qualifies, and its first matching interface in
// listed order, number 2, is used rather than number 3.
TEST(UsbCandidates, KeepOnlyDevicesWithTheKvmInterfaceAndUseTheFirstOne) {
  const UsbDeviceInfo devices[] = {
      device(1, "Keyboard", {{0, 0x03, 0x01, 0x01}}),
      device(2, "Near miss", {{0, 0xff, 0x4a, 0x02}, {1, 0xff, 0x4b, 0x01}, {2, 0xfe, 0x4a, 0x01}}),
      device(3, "Two of them", {{0, 0x03, 0x00, 0x00}, kvm_interface_2, {3, 0xff, 0x4a, 0x01}}),
  };
  auto candidates = find_candidates(devices);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].address, 3);
  EXPECT_EQ(candidates[0].interface_number, 2);
}

// Only an exact product name moves a device to the front, whatever its product id. Devices 4 and 5
// lead in listing order, while device 2, with a trailing space, stays in its listing place. A
// missing product is labelled "unknown KVM", and ids are shown as four lower-case hex digits.
TEST(UsbCandidates, PutTheEmulationDeviceFirstAndKeepTheListingOrderOtherwise) {
  const UsbDeviceInfo devices[] = {
      device(1, std::nullopt, {kvm_interface_0}, 0xabcd, 0x00ef),
      device(2, "Tarvek USB Emulation Device ", {kvm_interface_0}),
      device(3, "Other KVM", {kvm_interface_0}),
      device(4, "Tarvek USB Emulation Device", {kvm_interface_0}),
      device(5, "Tarvek USB Emulation Device", {kvm_interface_0}, 0x1d6b, 0x0105),
  };
  auto candidates = find_candidates(devices);
  std::vector<std::string> labels;
  for (const auto& candidate : candidates) labels.push_back(candidate.label);
  EXPECT_EQ(labels, (std::vector<std::string>{
                        "Tarvek USB Emulation Device (1d6b:0104)",
                        "Tarvek USB Emulation Device (1d6b:0105)",
                        "unknown KVM (abcd:00ef)",
                        "Tarvek USB Emulation Device  (1d6b:0104)",
                        "Other KVM (1d6b:0104)",
                    }));
  EXPECT_EQ(candidates[0].address, 4);
  EXPECT_EQ(candidates[1].address, 5);
}

}  // namespace
}  // namespace corvane
