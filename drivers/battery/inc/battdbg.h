// Debug-log conventions of the battery driver.
//
// Every message goes to the kernel debug output through NKDbgPrintfW, with wide format
// strings ending in "\r\n". A module-wide 32-bit zone mask decides which messages are
// written: it is 1 (errors only) when the library loads and is replaced at
// initialisation by the "DebugZone" value under "Drivers\BuiltIn\Battery".
//
// Usage:
//   BATTMSG(ZONE_INFO, (TEXT("[BATT] value %d\r\n"), x));      // written when the zone is on
//   BATTMSG_ALWAYS((TEXT("[BATT] always\r\n")));               // written whatever the mask
//   BATTERR((TEXT("[BATT] failed\r\n")));                       // error form, always written
//   BATTERRMSG(ZONE_ERROR, (TEXT("[BATT] failed\r\n")));        // error form, zone-gated
//
// The argument list of a zone-gated message is neither evaluated nor formatted while its
// zone is off, so disabled messages cost only the mask test.
//
// The error form is two prints: "ERROR: %s line %d: " with the module's source path and
// the source line, then the message. Each source file that uses the error form names its
// module once, at file scope:
//   BATT_SOURCE_PATH(TEXT("drivers\\battery\\batt_pdd"));
#pragma once

#include "ceapi.h"

#include "battapi.h"  // BATT_DRIVER_KEY

// Zone bits of the mask.
#define ZONE_ERROR 0x0001    // errors
#define ZONE_INFO 0x0002     // information and trace
#define ZONE_GAUGE 0x0004    // gauge and backup-battery values
#define ZONE_SERVICE 0x0100  // history service
#define ZONE_LED 0x0200      // LED changes

// Mask value when the library loads.
#define BATT_DEFAULT_DEBUG_ZONE ZONE_ERROR

// The module-wide zone mask (defined in battdbg.cpp).
extern DWORD g_dwDebugZone;

// True when any bit of the given zone is on.
#define BATT_ZONE_ON(zone) ((g_dwDebugZone & (zone)) != 0)

// Names the module's source path for the error form; one use per source file.
#define BATT_SOURCE_PATH(path) [[maybe_unused]] static const WCHAR s_szBattSourcePath[] = path

#define BATTMSG(zone, args)              \
    do {                                 \
        if (g_dwDebugZone & (zone)) {    \
            NKDbgPrintfW args;           \
        }                                \
    } while (0)

#define BATTMSG_ALWAYS(args) \
    do {                     \
        NKDbgPrintfW args;   \
    } while (0)

#define BATT_ERROR_PREFIX() NKDbgPrintfW(TEXT("ERROR: %s line %d: "), s_szBattSourcePath, (int)__LINE__)

#define BATTERR(args)         \
    do {                      \
        BATT_ERROR_PREFIX();  \
        NKDbgPrintfW args;    \
    } while (0)

#define BATTERRMSG(zone, args)           \
    do {                                 \
        if (g_dwDebugZone & (zone)) {    \
            BATT_ERROR_PREFIX();         \
            NKDbgPrintfW args;           \
        }                                \
    } while (0)
