// The video-memory allocator: a tree of rectangles. A leaf is free or used; an inner node is split in
// two (a left part of the requested width beside the rest, or a top part of the requested height above
// the rest). Freeing a leaf joins it with its sibling while both are free leaves.
#include "gpe.h"

Node2D::Node2D(DWORD width, DWORD height, DWORD x, DWORD y, DWORD alignment)
    : Node2D(nullptr, x, y, width, height, alignment) {}

Node2D::Node2D(Node2D *parent, DWORD x, DWORD y, DWORD width, DWORD height, DWORD alignment)
    : m_pParent(parent),
      m_pChild{nullptr, nullptr},
      m_x(x),
      m_y(y),
      m_width(width),
      m_height(height),
      m_alignment(alignment ? alignment : 1),
      m_fUsed(false) {}

Node2D::~Node2D() {
    delete m_pChild[0];
    delete m_pChild[1];
}

Node2D *Node2D::Alloc(DWORD width, DWORD height) {
    if (width == 0 || height == 0) return nullptr;
    DWORD aligned = (width + m_alignment - 1) / m_alignment * m_alignment;
    if (aligned < width) return nullptr;  // wrapped
    return Place(aligned, height);
}

Node2D *Node2D::Place(DWORD width, DWORD height) {
    if (m_fUsed) return nullptr;
    if (m_pChild[0]) {
        Node2D *n = m_pChild[0]->Place(width, height);
        return n ? n : m_pChild[1]->Place(width, height);
    }
    if (width > m_width || height > m_height) return nullptr;
    if (width == m_width && height == m_height) {
        m_fUsed = true;
        return this;
    }
    if (!Split(width, height)) return nullptr;
    return m_pChild[0]->Place(width, height);
}

// Splits along the side that leaves the larger remainder, so big free areas stay whole.
bool Node2D::Split(DWORD width, DWORD height) {
    Node2D *first, *second;
    if (m_width - width > m_height - height) {
        first = new Node2D(this, m_x, m_y, width, m_height, m_alignment);
        second = new Node2D(this, m_x + width, m_y, m_width - width, m_height, m_alignment);
    } else {
        first = new Node2D(this, m_x, m_y, m_width, height, m_alignment);
        second = new Node2D(this, m_x, m_y + height, m_width, m_height - height, m_alignment);
    }
    if (!first || !second) {
        delete first;
        delete second;
        return false;
    }
    m_pChild[0] = first;
    m_pChild[1] = second;
    return true;
}

void Node2D::Free() {
    m_fUsed = false;
    Node2D *n = m_pParent;
    while (n && n->m_pChild[0]->IsFreeLeaf() && n->m_pChild[1]->IsFreeLeaf()) {
        delete n->m_pChild[0];
        delete n->m_pChild[1];
        n->m_pChild[0] = n->m_pChild[1] = nullptr;
        n = n->m_pParent;
    }
}

DWORD Node2D::FreeArea() const {
    if (m_fUsed) return 0;
    if (!m_pChild[0]) return m_width * m_height;
    return m_pChild[0]->FreeArea() + m_pChild[1]->FreeArea();
}
