#pragma once
// The exception the scan-result container throws by value.

#include "rsdata/IRSException.h"

class CRSException : public IRSException {
public:
    explicit CRSException(uint32_t code) : m_code(code) {}
    uint32_t GetErrorCode() const override { return m_code; }

private:
    uint32_t m_code;
};
