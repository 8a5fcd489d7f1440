// The still-image USB driver's device interface: "\\.\Usbscan%d" (ports 0 to
// 126) and its pipes "\\.\Usbscan%d\%d", with the control codes and records
// below. Devices are simulated (see winp/usbwire.h).
#pragma once

#include <win/kernel/file.h>
#include <win/types.h>

#include <cstddef>

#ifndef FILE_DEVICE_USB_SCAN
#define FILE_DEVICE_USB_SCAN 0x8000u
#endif

// Device type 0x8000, function 0x800 + index, buffered, any access.
#define USBSCAN_CTL_CODE(index) ((DWORD)(((FILE_DEVICE_USB_SCAN) << 16) | ((0x800u + (index)) << 2)))

#define IOCTL_CANCEL_IO USBSCAN_CTL_CODE(1)                // 0x80002004
#define IOCTL_WAIT_ON_DEVICE_EVENT USBSCAN_CTL_CODE(2)     // 0x80002008
#define IOCTL_GET_DEVICE_DESCRIPTOR USBSCAN_CTL_CODE(6)    // 0x80002018
#define IOCTL_RESET_PIPE USBSCAN_CTL_CODE(7)               // 0x8000201C
#define IOCTL_GET_PIPE_CONFIGURATION USBSCAN_CTL_CODE(10)  // 0x80002028
#define IOCTL_SET_TIMEOUT USBSCAN_CTL_CODE(11)             // 0x8000202C

static_assert(IOCTL_CANCEL_IO == 0x80002004u && IOCTL_WAIT_ON_DEVICE_EVENT == 0x80002008u);
static_assert(IOCTL_GET_DEVICE_DESCRIPTOR == 0x80002018u && IOCTL_RESET_PIPE == 0x8000201Cu);
static_assert(IOCTL_GET_PIPE_CONFIGURATION == 0x80002028u && IOCTL_SET_TIMEOUT == 0x8000202Cu);

#define MAX_NUM_PIPES 8

// Which pipes IOCTL_RESET_PIPE and IOCTL_CANCEL_IO act on.
typedef enum _PIPE_TYPE { EVENT_PIPE = 0, READ_DATA_PIPE = 1, WRITE_DATA_PIPE = 2, ALL_PIPE = 3 } PIPE_TYPE;

// The USB transfer type of a pipe.
typedef enum _RAW_PIPE_TYPE {
  USBSCAN_PIPE_CONTROL = 0,
  USBSCAN_PIPE_ISOCHRONOUS = 1,
  USBSCAN_PIPE_BULK = 2,
  USBSCAN_PIPE_INTERRUPT = 3
} RAW_PIPE_TYPE;

typedef struct _DEVICE_DESCRIPTOR {
  USHORT usVendorId;
  USHORT usProductId;
  USHORT usBcdDevice;
  USHORT usLanguageId;
} DEVICE_DESCRIPTOR, *PDEVICE_DESCRIPTOR;
static_assert(sizeof(DEVICE_DESCRIPTOR) == 8 && offsetof(DEVICE_DESCRIPTOR, usProductId) == 2 &&
              offsetof(DEVICE_DESCRIPTOR, usBcdDevice) == 4 &&
              offsetof(DEVICE_DESCRIPTOR, usLanguageId) == 6);

typedef struct _USBSCAN_PIPE_INFORMATION {
  USHORT MaximumPacketSize;
  UCHAR EndpointAddress;  // bit 7 set for IN
  UCHAR InterfaceNumber;
  RAW_PIPE_TYPE PipeType;
} USBSCAN_PIPE_INFORMATION, *PUSBSCAN_PIPE_INFORMATION;
static_assert(sizeof(RAW_PIPE_TYPE) == 4);
static_assert(sizeof(USBSCAN_PIPE_INFORMATION) == 8 &&
              offsetof(USBSCAN_PIPE_INFORMATION, EndpointAddress) == 2 &&
              offsetof(USBSCAN_PIPE_INFORMATION, InterfaceNumber) == 3 &&
              offsetof(USBSCAN_PIPE_INFORMATION, PipeType) == 4);

typedef struct _USBSCAN_PIPE_CONFIGURATION {
  ULONG NumberOfPipes;
  USBSCAN_PIPE_INFORMATION PipeInfo[MAX_NUM_PIPES];
} USBSCAN_PIPE_CONFIGURATION, *PUSBSCAN_PIPE_CONFIGURATION;
static_assert(sizeof(USBSCAN_PIPE_CONFIGURATION) == 68 &&
              offsetof(USBSCAN_PIPE_CONFIGURATION, PipeInfo) == 4);

// Seconds; 0 waits without limit.
typedef struct _USBSCAN_TIMEOUT {
  ULONG TimeoutRead;
  ULONG TimeoutWrite;
  ULONG TimeoutEvent;
} USBSCAN_TIMEOUT, *PUSBSCAN_TIMEOUT;
static_assert(sizeof(USBSCAN_TIMEOUT) == 12 && offsetof(USBSCAN_TIMEOUT, TimeoutWrite) == 4 &&
              offsetof(USBSCAN_TIMEOUT, TimeoutEvent) == 8);
