// The transmit-node FIFO: the links change only under the queue's spin lock.
#include "emacb.h"

// Keeps nodes in a singly linked list with a head and a tail pointer, so nodes join at either end
// and leave at the front without a walk. An empty queue has both pointers null. The queue does not
// own its nodes, and QueueInitialize must run before the lock is used.
void QueueInitialize(PT_NODE_QUEUE q) {
    NdisAllocateSpinLock(&q->Lock);
    q->pHead = nullptr;
    q->pTail = nullptr;
}

void QueueFree(PT_NODE_QUEUE q) { NdisFreeSpinLock(&q->Lock); }

void QueueAppend(PT_NODE_QUEUE q, PT_TX_NODE node) {
    if (!node) {
        NKDbgPrintfW(TEXT("FATAL ERROR\n"));
        return;
    }
    NdisAcquireSpinLock(&q->Lock);
    node->pNext = nullptr;
    if (q->pTail) {
        q->pTail->pNext = node;
    } else {
        q->pHead = node;
    }
    q->pTail = node;
    NdisReleaseSpinLock(&q->Lock);
}

void QueueAddHead(PT_NODE_QUEUE q, PT_TX_NODE node) {
    if (!node) {
        NKDbgPrintfW(TEXT("FATAL ERROR\n"));
        return;
    }
    NdisAcquireSpinLock(&q->Lock);
    node->pNext = q->pHead;
    q->pHead = node;
    if (!q->pTail) q->pTail = node;
    NdisReleaseSpinLock(&q->Lock);
}

PT_TX_NODE QueueRemoveHead(PT_NODE_QUEUE q) {
    NdisAcquireSpinLock(&q->Lock);
    PT_TX_NODE node = q->pHead;
    if (node) {
        q->pHead = node->pNext;
        // Taking the last node clears the tail as well; otherwise QueueAppend would link onto a
        // node that has left.
        if (!q->pHead) q->pTail = nullptr;
        node->pNext = nullptr;
    }
    NdisReleaseSpinLock(&q->Lock);
    return node;
}

PT_TX_NODE QueuePeekHead(PT_NODE_QUEUE q) { return q->pHead; }

ULONG QueueCount(PT_NODE_QUEUE q) {
    ULONG n = 0;
    for (PT_TX_NODE p = q->pHead; p; p = p->pNext) n++;
    return n;
}

BOOL QueueRotateTo(PT_NODE_QUEUE q, ULONG descriptorPhys) {
    // Moves heads to the tail until the wanted descriptor leads: A, B, C with target C becomes C,
    // A, B. Without a match, n moves restore the first order.
    ULONG n = QueueCount(q);
    for (ULONG i = 0; i < n; i++) {
        PT_TX_NODE head = QueuePeekHead(q);
        if (head->ulDescriptorPhys == descriptorPhys) return TRUE;
        QueueAppend(q, QueueRemoveHead(q));
    }
    return FALSE;
}
