// Types: the server's type identifiers (OIDs) that the client knows by name.
#pragma once

#include <cstdint>
#include <string>

namespace pg {

inline constexpr std::uint32_t kInt8Oid = 20;
inline constexpr std::uint32_t kInt2Oid = 21;
inline constexpr std::uint32_t kInt4Oid = 23;
inline constexpr std::uint32_t kTextOid = 25;
inline constexpr std::uint32_t kTimestampOid = 1114;
inline constexpr std::uint32_t kTimestamptzOid = 1184;

// The SQL name of a type ("int8", "timestamptz"), or "oid N" when unknown.
std::string TypeName(std::uint32_t oid);

}  // namespace pg
