// Gauge module internals shared by the gauge's source files.
#pragma once

#include "batt_pack.h"

// The unseal key read from the registry at start-up; valid only when s_bUnsealKeyValid.
extern DWORD g_dwPackUnsealKey;
extern BOOL g_bPackUnsealKeyValid;

// Reads "GaugeUnsealKey" (REG_DWORD) under the driver key into the module state.
void PackLoadUnsealKey(void);

// Reads the CONTROL_STATUS word: subcommand write, then the read of its answer.
// The caller holds g_csPack. Returns the ReadHDQRegisters result (2 on success).
DWORD PackReadControlStatus(HdqClient* pClient, WORD* pwStatus);

// One reading from the gauge, as PackGetRawData. With bLimited, a standard command read
// PACK_GAUGE_READS_PER_WINDOW times within the last PACK_GAUGE_WINDOW_MS is not read
// again: the result is then BQ_NO_READING without bus traffic, and *pbRefused (when
// given) is set to TRUE.
WORD PackReadGauge(PACK_DEVICE* pPackDev, DWORD dwIndex, BOOL bLimited, BOOL* pbRefused);
