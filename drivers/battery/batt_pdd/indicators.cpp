// Device policy: the charge LED. The LED selector remembers the last indicator it sent,
// so a steady state costs no LED traffic.
#include <string.h>

#include <bsp.h>

#include "batt_pdd.h"
#include "battdbg.h"

#define LED_NUM_GREEN 1
#define LED_NUM_RED 4
#define LED_BLINK_ON_MS 300
#define LED_BLINK_OFF_MS 300

// Starting at LED_OFF means a first request for LED_OFF matches and sends nothing.
WORD wLedState = LED_OFF;

void SetLedIndicator(DWORD dwValue)
{
    // From any state but green the toggle picks green, so after LED_OFF successive calls give
    // green, red, green. Storing the colour actually shown is what lets the next call pick the
    // other one.
    if (dwValue == LED_GREEN_RED_TOGGLE) {
        // Alternates at the poll rate; wLedState never holds the toggle value itself.
        DWORD dwNext = (wLedState == LED_GREEN) ? LED_RED : LED_GREEN;
        if (SetLedState(dwNext)) {
            wLedState = (WORD)dwNext;
        }
        return;
    }
    if (dwValue == wLedState) {
        return;
    }
    if (SetLedState(dwValue)) {
        wLedState = (WORD)dwValue;
    }
}

BOOL SetLedState(DWORD dwValue)
{
    NLED_SETTINGS_INFO leds[2];
    // Zeroed settings mean off for both LEDs, so each case below fills in only the LED it lights
    // and the other one is switched off.
    memset(leds, 0, sizeof(leds));
    NLED_SETTINGS_INFO* pRed = &leds[0];
    NLED_SETTINGS_INFO* pGreen = &leds[1];
    pRed->LedNum = LED_NUM_RED;
    pGreen->LedNum = LED_NUM_GREEN;

    switch (dwValue) {
    case LED_OFF:
        BATTMSG(ZONE_LED, (TEXT("LED_OFF\r\n")));
        break;
    case LED_GREEN:
        pGreen->OffOnBlink = 1;
        BATTMSG(ZONE_LED, (TEXT("LED_GREEN\r\n")));
        break;
    case LED_RED:
        pRed->OffOnBlink = 1;
        BATTMSG(ZONE_LED, (TEXT("LED_RED\r\n")));
        break;
    case LED_RED_BLINK:
        // 2 selects blinking, where 1 is steady on; the on and off times apply only in this mode.
        pRed->OffOnBlink = 2;
        pRed->TotalCycleTime = 0;
        pRed->OnTime = LED_BLINK_ON_MS;
        pRed->OffTime = LED_BLINK_OFF_MS;
        pRed->MetaCycleOn = 1;
        pRed->MetaCycleOff = 1;
        break;
    default:
        break;
    }

    // Both LEDs are written on every call, red first, and a failure on one is logged without
    // skipping the other.
    for (DWORD i = 0; i < 2; i++) {
        if (!NLedSetDevice(NLED_SETTINGS_INFO_ID, &leds[i])) {
            NKDbgPrintfW(TEXT("[DMD] SetLedState() Fail. Type[%d], Operation[%d], Err[%d]\r\n"), leds[i].LedNum,
                         leds[i].OffOnBlink, GetLastError());
        }
    }
    return TRUE;
}
