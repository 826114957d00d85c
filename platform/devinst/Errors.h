#pragma once
// Error codes of the device-installation layer and the thread's last error.
//
// Every call of the layer sets the calling thread's last error: 0 when it succeeds, a code when it
// fails. The codes keep the values that callers of the setup calls know, so that a failure line
// ("… failed (error 5 / 0x00000005)") means the same thing to the people who read it: plain system
// errors below 0x10000, setup and INF errors in the 0xE0000000 range. Failures of the file system
// are mapped from errno (fromErrno).

#include <cstdint>

namespace kestrelux::devinst {

namespace err {
constexpr uint32_t Success = 0;
constexpr uint32_t FileNotFound = 2;
constexpr uint32_t PathNotFound = 3;
constexpr uint32_t AccessDenied = 5;
constexpr uint32_t InvalidHandle = 6;
constexpr uint32_t NotEnoughMemory = 8;
constexpr uint32_t InvalidData = 13;
constexpr uint32_t WriteProtect = 19;
constexpr uint32_t GenFailure = 31;
constexpr uint32_t DiskFull = 112;
constexpr uint32_t InvalidParameter = 87;
constexpr uint32_t InsufficientBuffer = 122;
constexpr uint32_t InvalidName = 123;
constexpr uint32_t FilenameTooLong = 206;
constexpr uint32_t FileTooLarge = 223;
constexpr uint32_t NoMoreItems = 259;
constexpr uint32_t NotFound = 1168;
constexpr uint32_t InvalidFlags = 1004;

constexpr uint32_t ExpectedSectionName = 0xE0000000;
constexpr uint32_t BadSectionNameLine = 0xE0000001;
constexpr uint32_t SectionNameTooLong = 0xE0000002;
constexpr uint32_t GeneralSyntax = 0xE0000003;
constexpr uint32_t WrongInfStyle = 0xE0000100;
constexpr uint32_t SectionNotFound = 0xE0000101;
constexpr uint32_t LineNotFound = 0xE0000102;
constexpr uint32_t InvalidClass = 0xE0000209;
constexpr uint32_t DevinstAlreadyExists = 0xE0000207;
constexpr uint32_t NoSuchDevinst = 0xE000020B;
constexpr uint32_t InvalidClassInstaller = 0xE000020D;
constexpr uint32_t NoDriverSelected = 0xE0000203;
constexpr uint32_t InfHasNoModels = 0xE0000228; // no model of the INF names the hardware id
} // namespace err

uint32_t lastError();
void setLastError(uint32_t code);

// The code for a failed system call's errno.
uint32_t fromErrno(int e);

} // namespace kestrelux::devinst
