// The debug-zone layout that the peripheral-bus stream drivers share: Init, DeInit, Open, Close, Read,
// Write, Seek, IOCtl, six unused zones, Warning and Error, with Init, DeInit, bit 13 and Error on.
#pragma once

#include "ce_debug.h"

#define ZONE_INIT DEBUGZONE(0)
#define ZONE_DEINIT DEBUGZONE(1)
#define ZONE_OPEN DEBUGZONE(2)
#define ZONE_CLOSE DEBUGZONE(3)
#define ZONE_READ DEBUGZONE(4)
#define ZONE_WRITE DEBUGZONE(5)
#define ZONE_SEEK DEBUGZONE(6)
#define ZONE_IOCTL DEBUGZONE(7)
#define ZONE_PROCESS DEBUGZONE(13)
#define ZONE_INFO DEBUGZONE(13)  // the PWM driver's name for bit 13
#define ZONE_WARNING DEBUGZONE(14)
#define ZONE_ERROR DEBUGZONE(15)

#define KV_BUS_ZONE_NAMES                                                                                   \
    {TEXT("Init"), TEXT("DeInit"), TEXT("Open"), TEXT("Close"), TEXT("Read"), TEXT("Write"), TEXT("Seek"), \
     TEXT("IOCtl"), TEXT("na"), TEXT("na"), TEXT("na"), TEXT("na"), TEXT("na"), TEXT("na"), TEXT("Warning"), \
     TEXT("Error")}
#define KV_BUS_ZONE_MASK 0xA003u
// The same layout with bit 13 named "Info" (PWM driver).
#define KV_PWM_ZONE_NAMES                                                                                   \
    {TEXT("Init"), TEXT("DeInit"), TEXT("Open"), TEXT("Close"), TEXT("Read"), TEXT("Write"), TEXT("Seek"), \
     TEXT("IOCtl"), TEXT("na"), TEXT("na"), TEXT("na"), TEXT("na"), TEXT("na"), TEXT("Info"), TEXT("Warning"), \
     TEXT("Error")}
