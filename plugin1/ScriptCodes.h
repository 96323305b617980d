// Codes of the scripting interface that the device and certificate model does not define itself:
// pages read them as constants of the scripting object and pass them back as arguments and
// option values. The hash, cipher and public-key algorithm codes, the device types, the device
// information selectors and the data formats of signing are the model's and the core's own.
#pragma once

#include "Certificate.h"

namespace ScriptCodes {

// The PKCS#11 certificate categories a certificate is stored and listed under.
enum CertificateCategory {
    CERT_CATEGORY_UNSPEC = 0,
    CERT_CATEGORY_USER = 1,
    CERT_CATEGORY_CA = 2,
    CERT_CATEGORY_OTHER = 3,
};

// The selector of getCertificateInfo.
enum CertificateInfo {
    CERT_INFO_SERIAL_NUMBER = CertificateBase::CERTIFICATE_INFO_SERIAL_NUMBER,
};

// The option "keyType" of key generation.
enum KeyType {
    KEY_TYPE_COMMON = 0,
    KEY_TYPE_JOURNAL = 1,  // generated with the token's journal attribute
};

// The member "bio" of the device features.
enum BioType {
    BIO_TYPE_NOT_SUPPORTED = 0,
    BIO_TYPE_NOT_SPECIFIED = 1,
};

// The codes listed by the device information's data formats, one per format bit of the device.
enum DeviceDataFormat {
    DEVICE_DATA_FORMAT_PLAIN = 0,
    DEVICE_DATA_FORMAT_RAW = 1,
    DEVICE_DATA_FORMAT_DRAVEL2 = 2,
    DEVICE_DATA_FORMAT_XML = 3,
    DEVICE_DATA_FORMAT_TARNOWICK = 4,  // the transaction-confirmation reader
};

// The option "mode" of enumerateDevices.
enum EnumerateMode {
    ENUMERATE_DEVICES_UNDEFINED = 0,  // the same as a list
    ENUMERATE_DEVICES_LIST = 1,
    ENUMERATE_DEVICES_EVENTS = 2,  // the changes since the last look
};

}  // namespace ScriptCodes
