// The register protocol of the disk: typed status waits, IDENTIFY DEVICE, the task file of a sector
// command, and PIO sector reads and writes in chunks staged through a bounce buffer.
#include <string.h>

#include "atapiebiDriver.h"

namespace {

// Used only to fill in the time-out message of ATAWaitForDisk; a value outside the six types
// prints as "unknown" and has no effect on the wait.
LPCWSTR WaitTypeName(BYTE type) {
    switch (type) {
        case WAIT_TYPE_BUSY: return TEXT("WAIT_TYPE_BUSY");
        case WAIT_TYPE_NOT_BUSY: return TEXT("WAIT_TYPE_NOT_BUSY");
        case WAIT_TYPE_READY: return TEXT("WAIT_TYPE_READY");
        case WAIT_TYPE_DRQ: return TEXT("WAIT_TYPE_DRQ");
        case WAIT_TYPE_DRQ_NOERR: return TEXT("WAIT_TYPE_DRQ_NOERR");
        case WAIT_TYPE_RDY_NOERR: return TEXT("WAIT_TYPE_RDY_NOERR");
        default: return TEXT("unknown");
    }
}

// Walks cbData bytes of the request's buffers from buffer *pBuffer at *pOffset on, handing each run to
// copy(run, bytes before it, its length); leaves *pBuffer and *pOffset after the last byte.
template <class Copy>
void WalkRequestBuffers(PSG_REQ pRequest, DWORD *pBuffer, DWORD *pOffset, DWORD cbData, Copy copy) {
    // The two cursors let a caller resume where the previous walk stopped. With buffers of 300 and
    // 724 bytes and cbData 512, copy gets (start of buffer 0, 0, 300), then (start of buffer 1,
    // 300, 212), and the cursors end at buffer 1, offset 212.
    DWORD done = 0;
    // If the list runs out before cbData bytes, the walk ends quietly and the remaining bytes are
    // not handed to copy.
    while (done < cbData && *pBuffer < pRequest->sr_num_sg) {
        SG_BUF &buf = pRequest->sr_sglist[*pBuffer];
        DWORD room = buf.sb_len - *pOffset;
        DWORD n = cbData - done < room ? cbData - done : room;
        copy(buf.sb_buf + *pOffset, done, n);
        done += n;
        *pOffset += n;
        // Stepping on at the exact end keeps *pOffset below the length of the current buffer, so
        // room does not underflow. A buffer of length zero gives a run of 0 bytes and is passed
        // over here, so it can't stall the loop.
        if (*pOffset == buf.sb_len) {
            ++*pBuffer;
            *pOffset = 0;
        }
    }
}

}  // namespace

// ---- Register access --------------------------------------------------------------------------

UCHAR CATAPIEBIDisk::ReadByte(DWORD dwAddress) const {
    // Register addresses are held as 32-bit numbers; going through uintptr_t widens them cleanly
    // where pointers are larger. m_fIoSpace picks the access kind for the whole disk, and the
    // other three accessors follow the same scheme.
    volatile const UCHAR *reg = (volatile const UCHAR *)(uintptr_t)dwAddress;
    return m_fIoSpace ? READ_PORT_UCHAR(reg) : READ_REGISTER_UCHAR(reg);
}

void CATAPIEBIDisk::WriteByte(DWORD dwAddress, UCHAR bValue) const {
    volatile UCHAR *reg = (volatile UCHAR *)(uintptr_t)dwAddress;
    if (m_fIoSpace) {
        WRITE_PORT_UCHAR(reg, bValue);
    } else {
        WRITE_REGISTER_UCHAR(reg, bValue);
    }
}

USHORT CATAPIEBIDisk::ReadWord(DWORD dwAddress) const {
    volatile const USHORT *reg = (volatile const USHORT *)(uintptr_t)dwAddress;
    return m_fIoSpace ? READ_PORT_USHORT(reg) : READ_REGISTER_USHORT(reg);
}

void CATAPIEBIDisk::WriteWord(DWORD dwAddress, USHORT wValue) const {
    volatile USHORT *reg = (volatile USHORT *)(uintptr_t)dwAddress;
    if (m_fIoSpace) {
        WRITE_PORT_USHORT(reg, wValue);
    } else {
        WRITE_REGISTER_USHORT(reg, wValue);
    }
}

// ---- Waits ------------------------------------------------------------------------------------

// The error register behind a status with the error bit, as a Win32 code. Raises on a register fault.
DWORD CATAPIEBIDisk::DeviceError(BYTE) {
    UCHAR error = ReadByte(m_dwRegBase + m_dwErrorOffset);
    DEBUGMSG(ZONE_ERROR, (TEXT("Atapi!CATAPIEBIDisk::ATAWaitForDisk> error=0x%x\r\n"), error));
    // The tests are in order of priority: an error value of 0x50 has both the not-found and the
    // uncorrectable bit and is reported as ERROR_SECTOR_NOT_FOUND. Bits not tested here end in the
    // general ERROR_DISK_OPERATION_FAILED.
    if (error & ATA_ERROR_ID_NOT_FOUND) {
        return ERROR_SECTOR_NOT_FOUND;
    }
    if (error & (ATA_ERROR_UNCORRECTABLE | ATA_ERROR_BAD_BLOCK)) {
        return ERROR_INVALID_BLOCK;
    }
    return ERROR_DISK_OPERATION_FAILED;
}

// Polls the alternate status register, which unlike the main status register does not acknowledge
// a pending interrupt when read. While the busy bit is set the other bits are ignored, as ATA
// gives them no meaning then. The order of the branches defines the types: NOT_BUSY and the two
// NOERR types are tested before the error bit, READY and DRQ after it. With status 0x41, RDY_NOERR
// succeeds while READY returns the code from DeviceError.
DWORD CATAPIEBIDisk::ATAWaitForDisk(DWORD dwTimeoutMs, BYTE bWaitType) {
    DWORD start = GetTickCount();
    for (;;) {
        UCHAR status = 0;
        DWORD result = ERROR_SUCCESS;
        bool done = false;
        CE_TRY {
            status = ReadAltStatus();
            if (status & ATA_STATUS_BUSY) {
                if (bWaitType == WAIT_TYPE_BUSY) {
                    DEBUGMSG(ZONE_IO, (TEXT("Atapi!CATAPIEBIDisk::ATAWaitForDisk> device is busy\r\n")));
                    done = true;
                }
            } else if (bWaitType == WAIT_TYPE_NOT_BUSY ||
                       (bWaitType == WAIT_TYPE_DRQ_NOERR && (status & ATA_STATUS_DATA_REQUEST)) ||
                       (bWaitType == WAIT_TYPE_RDY_NOERR && (status & ATA_STATUS_READY))) {
                done = true;
            } else if (status & ATA_STATUS_ERROR) {
                // A NOERR type also gets here when the error bit is set and the bit it waits for
                // is not, so a command that the drive refuses ends at once and not at the
                // time-out.
                result = DeviceError(status);
                done = true;
            } else if (bWaitType == WAIT_TYPE_READY) {
                if (status & ATA_STATUS_READY) {
                    DEBUGMSG(ZONE_IO, (TEXT("Atapi!CATAPIEBIDisk::ATAWaitForDisk> ready (0x%x)\r\n"), status));
                    done = true;
                } else {
                    // The one place where the loop gives up the processor; the other waits, and a
                    // busy device, are polled without a pause.
                    Sleep(ATA_READY_POLL_MS);
                }
            } else if (bWaitType == WAIT_TYPE_DRQ && (status & ATA_STATUS_DATA_REQUEST)) {
                done = true;
            }
        }
        // Also catches a fault raised by the error register read in DeviceError, so register
        // faults leave this method as a return code and not as an exception.
        CE_EXCEPT {
            DEBUGMSG(ZONE_ERROR,
                     (TEXT("Atapi!CATAPIEBIDisk::ATAWaitForDisk> exception accessing device registers\r\n")));
            return ERROR_ACCESS_DENIED;
        }
        if (done) {
            return result;
        }
        // Tested after the status read, so the register is read at least once even with a time-out
        // of 0. The unsigned difference survives the tick counter's wrap: from 0xFFFFFFF0 to
        // 0x00000010 it gives 32 ms.
        if (GetTickCount() - start >= dwTimeoutMs) {
            DEBUGMSG(ZONE_IO || ZONE_ERROR, (TEXT("Atapi!CATAPIEBIDisk::ATAWaitForDisk> %s wait timed out\r\n"),
                                             WaitTypeName(bWaitType)));
            return ERROR_GEN_FAILURE;
        }
    }
}

// After the last word of a write command: the device finishes the sector, and an error it reports
// then belongs to this command.
DWORD CATAPIEBIDisk::WaitForWriteDone() {
    // NOT_BUSY succeeds without looking at the error bit, which is why the status is read once
    // more below to find a failed write.
    DWORD result = ATAWaitForDisk(ATA_COMMAND_TIMEOUT_MS, WAIT_TYPE_NOT_BUSY);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    CE_TRY {
        UCHAR status = ReadAltStatus();
        if (status & ATA_STATUS_ERROR) {
            return DeviceError(status);
        }
    }
    CE_EXCEPT {
        DEBUGMSG(ZONE_ERROR, (TEXT("Atapi!CATAPIEBIDisk::ATAWrite> exception accessing device registers\r\n")));
        return ERROR_WRITE_FAULT;
    }
    return ERROR_SUCCESS;
}

// ---- Identify and task file -------------------------------------------------------------------

BOOL CATAPIEBIDisk::ATAIssueIdentify(PBYTE pBuffer) {
    // A command written while the device is busy (still coming out of reset) is lost.
    if (ATAWaitForDisk(ATA_IDENTIFY_TIMEOUT_MS, WAIT_TYPE_NOT_BUSY) != ERROR_SUCCESS) {
        DEBUGMSG(ZONE_ERROR, (TEXT("Atapi!CATAPIEBIDisk::ATAIssueIdentify> ATAWaitForDisk failed\r\n")));
        return FALSE;
    }
    CE_TRY {
        WriteByte(m_dwRegBase + m_dwCommandOffset, ATA_CMD_IDENTIFY);
    }
    CE_EXCEPT {
        DEBUGMSG(ZONE_ERROR,
                 (TEXT("Atapi!CATAPIEBIDisk::ATAIssueIdentify> exception accessing device registers\r\n")));
        return FALSE;
    }
    // DRQ, and not its NOERR form, so that a drive that rejects IDENTIFY with the error bit set
    // makes this fail.
    if (ATAWaitForDisk(ATA_IDENTIFY_TIMEOUT_MS, WAIT_TYPE_DRQ) != ERROR_SUCCESS) {
        DEBUGMSG(ZONE_ERROR, (TEXT("Atapi!CATAPIEBIDisk::ATAIssueIdentify> ATAWaitForDisk failed\r\n")));
        return FALSE;
    }
    CE_TRY {
        for (DWORD i = 0; i < ATA_WORDS_PER_SECTOR; ++i) {
            // Each read of the data register takes the next word from the drive, so the loop must
            // read exactly one sector's worth. pBuffer must have room for ATA_SECTOR_SIZE bytes;
            // memcpy spares it any alignment demand.
            USHORT w = ReadWord(m_dwRegBase + m_dwDataOffset);
            memcpy(pBuffer + i * sizeof w, &w, sizeof w);
        }
    }
    CE_EXCEPT {
        DEBUGMSG(ZONE_ERROR,
                 (TEXT("Atapi!CATAPIEBIDisk::ATAIssueIdentify> exception accessing device registers\r\n")));
        return FALSE;
    }
    AtaPrintIdentifyInfo(pBuffer);
    AtaPrintTransferModes(pBuffer);
    return TRUE;
}

// Raises on a register fault; the caller reports it.
DWORD CATAPIEBIDisk::ATASetSector(DWORD dwStart, DWORD dwCount, BYTE bCommand) {
    // RDY_NOERR lets a new command start although the error bit of an earlier one is still set.
    // Whatever the wait's own failure code was, the caller sees ERROR_GEN_FAILURE.
    if (ATAWaitForDisk(ATA_COMMAND_TIMEOUT_MS, WAIT_TYPE_RDY_NOERR) != ERROR_SUCCESS) {
        return ERROR_GEN_FAILURE;
    }
    DEBUGMSG(ZONE_IO,
             (TEXT("Atapi!CATAPIEBIDisk::ATASetSector> requesting %d sectors from %d\r\n"), dwCount, dwStart));
    WriteByte(m_dwRegBase + m_dwSectorCountOffset, (UCHAR)(dwCount & ATA_BYTE_MASK));  // 0 means 256
    // The sector address is spread over four registers, low bits first: 0x1234567 gives 0x67,
    // 0x45, 0x23 and, with the LBA and device bits, 0xE1 in the drive/head register.
    WriteByte(m_dwRegBase + m_dwSectorNumberOffset, (UCHAR)(dwStart & ATA_BYTE_MASK));
    WriteByte(m_dwRegBase + m_dwCylinderLowOffset, (UCHAR)((dwStart >> ATA_BITS_PER_BYTE) & ATA_BYTE_MASK));
    WriteByte(m_dwRegBase + m_dwCylinderHighOffset, (UCHAR)((dwStart >> (2 * ATA_BITS_PER_BYTE)) & ATA_BYTE_MASK));
    WriteByte(m_dwRegBase + m_dwDriveHeadOffset,
              (UCHAR)(ATA_HEAD_LBA_DEVICE0 | ((dwStart >> ATA_LBA_TOP_SHIFT) & ATA_HEAD_LBA_MASK)));
    // Must come last: writing the command register starts the command with whatever the other
    // registers hold at that moment.
    WriteByte(m_dwRegBase + m_dwCommandOffset, bCommand);
    return ERROR_SUCCESS;
}

// ---- Transfers --------------------------------------------------------------------------------

DWORD CATAPIEBIDisk::DoubleBufferSize() const { return m_pPort->m_pDskReg[m_dwDeviceId]->dwDoubleBufferSize; }

// "DoubleBufferSize" in sectors, held to the read staging buffer and to at least one sector.
DWORD CATAPIEBIDisk::ReadChunkSectors() const {
    // With 512-byte sectors, a setting of 1000 gives 1 sector, 0 is raised to 1, and 131072 gives
    // 256, which is cut to 128. Reads therefore work without a configured size, unlike ATAWrite.
    DWORD chunk = DoubleBufferSize() / ATA_SECTOR_SIZE;
    if (chunk == 0) {
        return 1;
    }
    return chunk > ATA_MAX_READ_CHUNK ? ATA_MAX_READ_CHUNK : chunk;
}

// The range check without 32-bit wrap, within the disk and within 28-bit addressing.
DWORD CATAPIEBIDisk::CheckTransferRequest(PSG_REQ pRequest) const {
    if (pRequest == nullptr || pRequest->sr_sglist[0].sb_buf == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD total = m_DiskInfo.di_total_sectors;
    // The first test guarantees that the subtraction in the second can't go below zero. On a disk
    // of 1000 sectors, 10 sectors from 990 pass and from 991 fail; start 0xFFFFFFFF with 2 sectors
    // fails too, where a 32-bit sum would have wrapped to 1. A request for zero sectors passes.
    if (pRequest->sr_num_sec > total || pRequest->sr_start > total - pRequest->sr_num_sec) {
        return ERROR_INVALID_PARAMETER;
    }
    // The task file carries 28 address bits: a sector past them would be masked onto a low one.
    if ((unsigned long long)pRequest->sr_start + pRequest->sr_num_sec > ATA_LBA28_SECTORS) {
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

// Scatters staged bytes into the request's buffers, from buffer *pBuffer at *pOffset on.
void CATAPIEBIDisk::StageToRequest(PSG_REQ pRequest, DWORD *pBuffer, DWORD *pOffset, const BYTE *pData,
                                   DWORD cbData) {
    WalkRequestBuffers(pRequest, pBuffer, pOffset, cbData,
                       [pData](BYTE *run, DWORD done, DWORD n) { memcpy(run, pData + done, n); });
}

// Gathers bytes from the request's buffers, from buffer *pBuffer at *pOffset on.
void CATAPIEBIDisk::RequestToStage(PSG_REQ pRequest, DWORD *pBuffer, DWORD *pOffset, BYTE *pData, DWORD cbData) {
    WalkRequestBuffers(pRequest, pBuffer, pOffset, cbData,
                       [pData](const BYTE *run, DWORD done, DWORD n) { memcpy(pData + done, run, n); });
}

// Waits for the drive to ask for a sector's data; the failure message names the calling transfer.
DWORD CATAPIEBIDisk::WaitForDataRequest(BYTE bWaitType, LPCTSTR pszCaller) {
    DWORD result = ATAWaitForDisk(ATA_COMMAND_TIMEOUT_MS, bWaitType);
    if (result != ERROR_SUCCESS) {
        DEBUGMSG(ZONE_ERROR, (TEXT("Atapi!CATAPIEBIDisk::%s> failed to wait for DRQ\r\n"), pszCaller));
    }
    return result;
}

// Issues one chunk's transfer command and waits for the drive's first data request. A register fault while
// issuing the command returns dwFault; the messages name the calling transfer.
DWORD CATAPIEBIDisk::StartChunk(DWORD dwStart, DWORD dwCount, BYTE bCommand, BYTE bWaitType, DWORD dwFault,
                                LPCTSTR pszCaller) {
    DWORD result = ERROR_SUCCESS;
    // Only the task file writes can raise here, since ATAWaitForDisk turns its own faults into
    // return codes. For the same reason the wait for the data request stands outside the block.
    CE_TRY {
        result = ATASetSector(dwStart, dwCount, bCommand);
    }
    CE_EXCEPT {
        DEBUGMSG(ZONE_ERROR, (TEXT("Atapi!CATAPIEBIDisk::%s> exception accessing device registers\r\n"), pszCaller));
        return dwFault;
    }
    if (result != ERROR_SUCCESS) {
        return result;
    }
    return WaitForDataRequest(bWaitType, pszCaller);
}

DWORD CATAPIEBIDisk::ATARead(PSG_REQ pRequest) {
    DWORD result = CheckTransferRequest(pRequest);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    DWORD chunk = ReadChunkSectors();
    DWORD start = pRequest->sr_start;
    DWORD remaining = pRequest->sr_num_sec;
    // Position in the request's buffers, carried from chunk to chunk, because a chunk may end in
    // the middle of a buffer.
    DWORD buffer = 0;
    DWORD offset = 0;
    while (remaining > 0) {
        // With a chunk of 128, a request for 300 sectors goes out as commands of 128, 128 and 44.
        // If a later one fails, the data of the earlier ones is already in the caller's buffers.
        DWORD n = remaining < chunk ? remaining : chunk;
        result = StartChunk(start, n, ATA_CMD_READ_SECTORS, WAIT_TYPE_DRQ, ERROR_READ_FAULT, TEXT("ATARead"));
        if (result != ERROR_SUCCESS) {
            return result;
        }
        start += n;
        CE_TRY {
            for (DWORD s = 0; s < n; ++s) {
                BYTE *sector = m_rgbReadStaging + s * ATA_SECTOR_SIZE;
                for (DWORD w = 0; w < ATA_WORDS_PER_SECTOR; ++w) {
                    USHORT v = ReadWord(m_dwRegBase + m_dwDataOffset);
                    memcpy(sector + w * sizeof v, &v, sizeof v);
                }
                // The drive raises a data request for each sector; StartChunk has waited for the
                // first. After the last there is none to come, and waiting for it would run into
                // the time-out.
                if (s + 1 < n) {
                    result = WaitForDataRequest(WAIT_TYPE_DRQ, TEXT("ATARead"));
                    if (result != ERROR_SUCCESS) {
                        return result;
                    }
                }
            }
        }
        CE_EXCEPT {
            DEBUGMSG(ZONE_ERROR, (TEXT("Atapi!CATAPIEBIDisk::ATARead> exception accessing device registers\r\n")));
            return ERROR_READ_FAULT;
        }
        StageToRequest(pRequest, &buffer, &offset, m_rgbReadStaging, n * ATA_SECTOR_SIZE);
        remaining -= n;
    }
    return ERROR_SUCCESS;
}

DWORD CATAPIEBIDisk::ATAWrite(PSG_REQ pRequest) {
    DWORD result = CheckTransferRequest(pRequest);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    DWORD size = DoubleBufferSize();
    // Allocated by the first write and then kept in the member for later ones. It is not resized,
    // so the configured size has to stay the same while the buffer exists.
    if (m_rgbDoubleBuffer == nullptr && size > 0) {
        DEBUGMSG(ZONE_INIT, (TEXT("Atapi!CATAPIEBIDisk::ATAWrite> allocating double buffer [first use]\r\n")));
        m_rgbDoubleBuffer = (PBYTE)LocalAlloc(LPTR, size);
        if (m_rgbDoubleBuffer == nullptr) {
            DEBUGMSG(ZONE_ERROR, (TEXT("Atapi!CATAPIEBIDisk::ATAWrite> failed to allocate double buffer\r\n")));
            return ERROR_OUTOFMEMORY;
        }
    }
    if (size == 0) {
        DEBUGMSG(ZONE_ERROR, (TEXT("Atapi!PCMCIADisk::ATAWrite> invalid double buffer size %u\r\n"), size));
        return ERROR_WRITE_FAULT;
    }
    DWORD chunk = size / ATA_SECTOR_SIZE;
    DWORD start = pRequest->sr_start;
    DWORD remaining = pRequest->sr_num_sec;
    DWORD buffer = 0;
    DWORD offset = 0;
    while (remaining > 0) {
        DWORD n = remaining < chunk ? remaining : chunk;
        // If the request's buffers hold less than the chunk, the rest goes to the disk as zeros
        // and not as data left from an earlier chunk.
        memset(m_rgbDoubleBuffer, 0, size);
        // The data is staged before the command is issued, so the drive is not kept waiting on the
        // copy once it asks for data.
        RequestToStage(pRequest, &buffer, &offset, m_rgbDoubleBuffer, n * ATA_SECTOR_SIZE);
        // DRQ_NOERR goes by the data request alone when it is set, even if the error bit is set
        // too; ATARead uses the stricter DRQ.
        result = StartChunk(start, n, ATA_CMD_WRITE_SECTORS, WAIT_TYPE_DRQ_NOERR, ERROR_WRITE_FAULT, TEXT("ATAWrite"));
        if (result != ERROR_SUCCESS) {
            return result;
        }
        start += n;
        CE_TRY {
            for (DWORD s = 0; s < n; ++s) {
                const BYTE *sector = m_rgbDoubleBuffer + s * ATA_SECTOR_SIZE;
                for (DWORD w = 0; w < ATA_WORDS_PER_SECTOR; ++w) {
                    USHORT v;
                    memcpy(&v, sector + w * sizeof v, sizeof v);
                    WriteWord(m_dwRegBase + m_dwDataOffset, v);
                }
                if (s + 1 < n) {
                    result = WaitForDataRequest(WAIT_TYPE_DRQ_NOERR, TEXT("ATAWrite"));
                    if (result != ERROR_SUCCESS) {
                        return result;
                    }
                }
            }
        }
        CE_EXCEPT {
            DEBUGMSG(ZONE_ERROR, (TEXT("Atapi!CATAPIEBIDisk::ATAWrite> exception accessing device registers\r\n")));
            return ERROR_WRITE_FAULT;
        }
        // Done for each chunk, before the next command is issued, so an error is returned for the
        // chunk that caused it and no further chunks are sent.
        result = WaitForWriteDone();
        if (result != ERROR_SUCCESS) {
            return result;
        }
        remaining -= n;
    }
    return ERROR_SUCCESS;
}
