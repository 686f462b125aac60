// The library's debug-zone record, registered by the framework when the library is loaded.
#include "ce_platform.h"

extern "C" {
DBGPARAM dpCurSettings = {
    TEXT("DDI_7130"),
    {TEXT("Errors"), TEXT("Warnings"), TEXT("Performance"), TEXT("Temporary tests"), TEXT("Enter,Exit"),
     TEXT("Initialize"), TEXT("Blt Calls"), TEXT("Blt Verbose"), TEXT("Surface Create"), TEXT("Flip"), TEXT("Line"),
     TEXT("Hardware"), TEXT("Polygon"), TEXT("Cursor"), TEXT("unused1"), TEXT("unused2")},
    0x3};
}
