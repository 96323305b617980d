// Pkcs11::checkOutput and Pkcs11::checkValue: what a PKCS#11 module reports of
// an output on success, checked against the room it was given before anything
// of that output is read or handed on. A conforming module answers a length or
// count beyond the room with CKR_BUFFER_TOO_SMALL, never with CKR_OK; but the
// module's answers are input that nothing here controls. The token library and
// the klgost engine run every length and count a module reports for a buffer
// through these, so that a module claiming more than it was given fails the
// call like any other module fault, and nothing of its answer is used.
#pragma once

#include <klpkcs11.h>

namespace Pkcs11 {

// The result of a call that reported `reported` bytes or entries of output
// where it had room for `room`: a success claiming more than the room is a
// device error; any other result stays as it is.
constexpr CK_RV checkOutput(CK_RV rv, CK_ULONG reported, CK_ULONG room) {
    return rv == CKR_OK && reported > room ? CKR_DEVICE_ERROR : rv;
}

// The same for an attribute value read into a buffer of `room` bytes. A
// success with the length CK_UNAVAILABLE_INFORMATION gave no value: it reads
// as the attribute the module cannot give (CKR_ATTRIBUTE_TYPE_INVALID).
constexpr CK_RV checkValue(CK_RV rv, CK_ULONG reported, CK_ULONG room) {
    return rv == CKR_OK && reported == CK_UNAVAILABLE_INFORMATION ? CKR_ATTRIBUTE_TYPE_INVALID
                                                                  : checkOutput(rv, reported, room);
}

}  // namespace Pkcs11
