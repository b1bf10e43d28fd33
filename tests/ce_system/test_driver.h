// What the test stream driver (test_driver.cpp) and its tests share.
#pragma once

#define TESTDRV_MAX_INSTANCES 4u
#define TESTDRV_DEVICE_CONTEXT 0x5A10u      // of the first instance; the next is 0x5A11, ...
#define TESTDRV_FIRST_OPEN_CONTEXT 0x100u   // first open of the first instance; 0x200 of the second

#define TESTDRV_REFUSED_ACCESS 0x0BADu  // an Open with this access code is refused
#define IOCTL_TESTDRV_ECHO CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TESTDRV_CONTEXTS CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Input: an event handle; the call waits inside the driver until it is set.
#define IOCTL_TESTDRV_WAIT CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TESTDRV_NOTIFYOFTIMECHANGE 0x00290414u  // sent by the platform to battery drivers
