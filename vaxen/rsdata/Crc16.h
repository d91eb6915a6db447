#pragma once
// The checksum of scan-result file headers.

#include <cstddef>
#include <cstdint>

// Polynomial the scan-result container uses.
constexpr uint32_t kRSDataCrcPolynomial = 0x8005;

// Table-driven CRC with a 16-bit register, most significant bit first, initial value 0, no
// reflection, no final exclusive-or; the table is built from the polynomial on every call. With 0x8005
// this is CRC-16/UMTS (also listed as CRC-16/BUYPASS): "123456789" gives 0xFEE8.
uint32_t Crc16(const uint8_t* bytes, size_t length, uint32_t polynomial);
