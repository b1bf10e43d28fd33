// Board clients: how the driver opens a board driver ("GIO1:", "TWL1:", "HDQ1:",
// "ADC1:") and takes its direct-call table.
//
// A client record starts with the table (the words IOCTL_GET_DIRECT_TABLE fills in) and
// holds the open device handle at the offset its caller names. What a refused table
// request means is the caller's rule: some clients cannot work without the table, others
// fall back to device requests.
#pragma once

#include <ceapi.h>
#include <bsp.h>

// The direct-table rule.
#define BSP_TABLE_REQUIRED 0  // no table, no client: the device is closed and NULL returned
#define BSP_TABLE_OPTIONAL 1  // no table: the table words stay zero, the client uses requests

// Opens pszDevice, allocates a zero-filled record of cbRecord bytes, asks the device for
// the table of interface pGuid (cbTable bytes at the record's start) and keeps the device
// handle at dwHandleOffset. NULL when the device does not open, the record cannot be
// allocated, or the table is refused under BSP_TABLE_REQUIRED.
PVOID BspClientOpen(LPCWSTR pszDevice, const GUID* pGuid, DWORD cbRecord, DWORD cbTable, DWORD dwHandleOffset,
                    DWORD dwTableRule);
