#include "core/errors.h"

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
    return e == OUTFILEERROR::DiskFull ? msg::DiskFull : msg::FileIOError;
}

uint32_t messageForCurrentException() {
    try {
        throw;
    } catch (INFILEERROR e) {
        return messageForLoadError(e);
    } catch (IMAGEERROR e) {
        return messageForLoadError(e);
    } catch (OUTFILEERROR e) {
        return messageForSaveError(e);
    } catch (...) {
        return msg::UnknownError;
    }
}

}  // namespace tabrix
