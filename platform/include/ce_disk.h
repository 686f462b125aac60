// The platform's disk interface: the records and request codes the file systems and the storage
// manager send to a block driver ("DSKn:").
#pragma once

#include "ce_types.h"

// Old-style disk requests.
#define DISK_IOCTL_GETINFO 1u
#define DISK_IOCTL_READ 2u
#define DISK_IOCTL_WRITE 3u
#define DISK_IOCTL_INITIALIZED 4u
#define DISK_IOCTL_FORMAT_MEDIA 6u
#define DISK_IOCTL_GETNAME 9u

// Disk and storage requests.
#define IOCTL_DISK_DEVICE_INFO 0x00071800u
#define IOCTL_DISK_GETINFO 0x00071C00u
#define IOCTL_DISK_SETINFO 0x00071C04u
#define IOCTL_DISK_GET_STORAGEID 0x00071C24u
#define IOCTL_DISK_READ 0x00075C08u
#define IOCTL_DISK_WRITE 0x00079C0Cu
#define IOCTL_DISK_FORMAT_MEDIA 0x00079C14u
#define IOCTL_DISK_DELETE_SECTORS 0x00071C18u  // DELETE_SECTOR_INFO: the sectors' data are no longer needed

// Disk information.
#define DISK_INFO_FLAG_CHS_UNCERTAIN 0x02u  // geometry not reliable
#define DISK_INFO_FLAG_PAGEABLE 0x08u

typedef struct _DISK_INFO {
    DWORD di_total_sectors;
    DWORD di_bytes_per_sect;
    DWORD di_cylinders;
    DWORD di_heads;
    DWORD di_sectors;
    DWORD di_flags;
} DISK_INFO, *PDISK_INFO;
static_assert(sizeof(DISK_INFO) == 24, "disk information is 24 bytes");

// Scatter-gather request: a run of sectors and up to MAX_SG_BUF buffers that together hold it.
#define MAX_SG_BUF 8

typedef struct _SG_BUF {
    PUCHAR sb_buf;
    DWORD sb_len;  // bytes
} SG_BUF, *PSG_BUF;

typedef DWORD (*PFN_REQDONE)(struct _SG_REQ *);

typedef struct _SG_REQ {
    DWORD sr_start;      // first sector
    DWORD sr_num_sec;    // sector count
    DWORD sr_num_sg;     // buffers used
    DWORD sr_status;     // Win32 result of the request
    PFN_REQDONE sr_callback;
    SG_BUF sr_sglist[MAX_SG_BUF];
} SG_REQ, *PSG_REQ;
static_assert(sizeof(SG_BUF) == 8, "scatter-gather buffer is 8 bytes");
static_assert(sizeof(SG_REQ) == 84, "a full scatter-gather request is 84 bytes");

// Storage device information (IOCTL_DISK_DEVICE_INFO).
#define PROFILENAMESIZE 32
#define STORAGE_DEVICE_CLASS_BLOCK 0x1u
#define STORAGE_DEVICE_TYPE_REMOVABLE_MEDIA 0x80000000u
#define STORAGE_DEVICE_TYPE_UNKNOWN 0x20000000u
#define STORAGE_DEVICE_FLAG_READWRITE 0x1u
#define STORAGE_DEVICE_FLAG_READONLY 0x2u

typedef struct _STORAGEDEVICEINFO {
    DWORD cbSize;
    WCHAR szProfile[PROFILENAMESIZE];
    DWORD dwDeviceClass;
    DWORD dwDeviceType;
    DWORD dwDeviceFlags;
} STORAGEDEVICEINFO, *PSTORAGEDEVICEINFO;
static_assert(sizeof(STORAGEDEVICEINFO) == 80, "storage device information is 80 bytes");

// Storage identification (IOCTL_DISK_GET_STORAGEID): the header, then the identifiers it points at.
#define MANUFACTUREID_INVALID 0x01u
#define SERIALNUM_INVALID 0x02u

typedef struct _STORAGE_IDENTIFICATION {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwManufactureIDOffset;
    DWORD dwSerialNumOffset;
} STORAGE_IDENTIFICATION, *PSTORAGE_IDENTIFICATION;
static_assert(sizeof(STORAGE_IDENTIFICATION) == 16, "storage identification header is 16 bytes");

// Sectors whose data the file system no longer needs (IOCTL_DISK_DELETE_SECTORS).
typedef struct _DELETE_SECTOR_INFO {
    DWORD cbSize;
    DWORD startsector;
    DWORD numsectors;
} DELETE_SECTOR_INFO, *PDELETE_SECTOR_INFO;
static_assert(sizeof(DELETE_SECTOR_INFO) == 12, "delete-sector information is 12 bytes");
