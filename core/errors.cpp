#include "core/errors.h"

#include <new>

#include "core/strings.h"

namespace tabrix {

uint32_t messageForLoadError(INFILEERROR e) {
    switch (e) {
        case INFILEERROR::Cancelled: return 0;
        case INFILEERROR::EndOfFile: return msg::UnexpectedEndOfFile;
        case INFILEERROR::BadData: return msg::UnexpectedBinaryData;
        default: return msg::FileIOError;
    }
}

uint32_t messageForLoadError(IMAGEERROR e) {
    return e == IMAGEERROR::TooLarge ? msg::ImageTooLarge : msg::UnknownError;
}

uint32_t messageForSaveError(OUTFILEERROR e) {
    switch (e) {
        case OUTFILEERROR::Cancelled: return 0;
        case OUTFILEERROR::DiskFull: return msg::DiskFull;
        default: return msg::FileIOError;
    }
}

std::optional<uint32_t> coreLoadErrors() {
    try {
        throw;
    } catch (INFILEERROR e) {
        return messageForLoadError(e);
    } catch (IMAGEERROR e) {
        return messageForLoadError(e);
    } catch (const std::bad_alloc&) {
        return msg::InsufficientMemory;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<uint32_t> coreSaveErrors() {
    try {
        throw;
    } catch (OUTFILEERROR e) {
        return messageForSaveError(e);
    } catch (IMAGEERROR e) {
        return messageForLoadError(e);
    } catch (const std::bad_alloc&) {
        return msg::InsufficientMemory;
    } catch (...) {
        return std::nullopt;
    }
}

uint32_t messageForLoadException() { return coreLoadErrors().value_or(msg::UnknownError); }
uint32_t messageForSaveException() { return coreSaveErrors().value_or(msg::UnknownError); }

}  // namespace tabrix
