// What a format folder declares about itself, once: its rows of the format
// table, its detector (which also makes its reader), its writers with their
// save options, and the messages of its error enumeration. The registry is
// built from a list of these; nothing registers itself.
#pragma once
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

#include "core/formatcode.h"
#include "core/streams.h"

namespace tabrix {

class FileDetector;
class FileWriter;

// A format's save options as one value, so a job can carry its own without
// touching the settings store. Each format derives its own small struct.
class FormatOptions {
public:
    virtual ~FormatOptions() = default;
};

// A format's own options struct T as FormatOptions.
template <typename T>
struct OptionsOf : FormatOptions {
    explicit OptionsOf(T v) : value(v) {}
    T value;
};

// The T inside options, or T::fromSettings() when there are none. Options of
// another format are a caller's mistake and refused.
template <typename T>
T optionsOr(const FormatOptions* options) {
    if (!options) return T::fromSettings();
    if (auto* own = dynamic_cast<const OptionsOf<T>*>(options)) return own->value;
    throw std::invalid_argument("save options of another format");
}

template <typename O>
std::unique_ptr<FormatOptions> optionsFromSettings() {
    return std::make_unique<OptionsOf<O>>(O::fromSettings());
}

template <typename W, typename O>
std::unique_ptr<FileWriter> makeWriter(OutStream& stream, const FormatOptions* options) {
    return std::make_unique<W>(stream, optionsOr<O>(options));
}

// The two WriterEntry functions of a writer class W constructed from
// (OutStream&, O) for an options struct O with O::fromSettings().
template <typename O>
std::unique_ptr<FormatOptions> optionsFromSettings();
template <typename W, typename O>
std::unique_ptr<FileWriter> makeWriter(OutStream& stream, const FormatOptions* options);

// How a format is written.
struct WriterEntry {
    bool hasOptions = false;         // has a save-options dialog
    bool keepsTransparency = false;  // can store the transparency mask
    // FileWriter capability bits (see FileWriter::kStoresMask and kStoresAnimation).
    uint32_t capabilities = 0;
    // The options in force from the settings store; null for a format without options.
    std::unique_ptr<FormatOptions> (*defaultOptions)() = nullptr;
    // Makes the writer; options are this format's own type, or null for
    // defaultOptions(). Null while the writer does not exist yet.
    std::unique_ptr<FileWriter> (*create)(OutStream& stream, const FormatOptions* options) = nullptr;
};

// One row of the format table.
struct FormatRow {
    FormatCode code;
    // Position in the table (its rows have a fixed order of their own).
    uint32_t order;
    uint32_t longNameId, shortNameId, extensionId, maskId;
    bool readable;                        // some detector recognises it
    const WriterEntry* writer = nullptr;  // null: cannot be written
};

// Maps the exception in flight to a message id when it belongs to this
// domain; call only inside a catch block.
using ErrorMapper = std::optional<uint32_t> (*)();

// The message ids of one error enumeration E: value v maps to ids[v] when v
// is below N, anything else to `other`.
template <typename E, size_t N>
struct ErrorMessages {
    uint32_t ids[N];
    uint32_t other;
};

// An ErrorMapper for enumeration E over the table Table.
template <typename E, const auto& Table>
std::optional<uint32_t> mapErrors() {
    try {
        throw;
    } catch (E e) {
        const auto v = static_cast<uint32_t>(e);
        return v < std::size(Table.ids) ? Table.ids[v] : Table.other;
    } catch (...) {
        return std::nullopt;
    }
}

// An ErrorMapper that answers one id for every value of E.
template <typename E, uint32_t Id>
std::optional<uint32_t> mapAllErrors() {
    try {
        throw;
    } catch (E) {
        return Id;
    } catch (...) {
        return std::nullopt;
    }
}

struct FormatDescription {
    std::string_view name;
    // Null for formats that are only written.
    const FileDetector* detector = nullptr;
    std::span<const FormatRow> rows;
    // Big-endian 32-bit windows that start an image of this format embedded
    // after other data; the scan runs only this detector where one matches.
    std::span<const uint32_t> embeddedSignatures = {};
    ErrorMapper loadErrors = nullptr;
    ErrorMapper saveErrors = nullptr;
};

}  // namespace tabrix
