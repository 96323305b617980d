// A token library picture for the seam mock: slot records with or without a
// token, listings of all slots and of changed slots, and the releases the
// registry makes.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include "mock_libp11.h"

class FakeModule {
public:
    // A slot as the module shows it: an empty serial number means no token.
    struct Slot {
        unsigned long id;
        std::string serial;
    };

    // Answers the seam's slot calls from this picture.
    void wire(MockLibp11& libp11) {
        using ::testing::_;
        using ::testing::Invoke;
        using ::testing::Return;
        ON_CALL(libp11, CTX_new()).WillByDefault(Return(&context));
        ON_CALL(libp11, enumerate_slots(_, _, _))
            .WillByDefault(Invoke([this](PKCS11_ctx_st*, PKCS11_slot_st** slots, unsigned int* count) {
                *slots = makeArray(present);
                *count = static_cast<unsigned int>(present.size());
                return 0;
            }));
        ON_CALL(libp11, enumerate_changed_slots(_, _, _))
            .WillByDefault(Invoke([this](PKCS11_ctx_st*, PKCS11_slot_st** slots, unsigned int* count) {
                *slots = makeArray(changed);
                *count = static_cast<unsigned int>(changed.size());
                changed.clear();
                return 0;
            }));
        ON_CALL(libp11, get_slotid_from_slot(_)).WillByDefault(Invoke([](PKCS11_slot_st* slot) {
            return *static_cast<unsigned long*>(slot->_private);
        }));
        ON_CALL(libp11, swap_slots(_, _)).WillByDefault(Invoke([](PKCS11_slot_st* a, PKCS11_slot_st* b) {
            std::swap(*a, *b);
        }));
        ON_CALL(libp11, release_slot(_, _))
            .WillByDefault(Invoke([this](PKCS11_ctx_st*, PKCS11_slot_st* slot) {
                releasedSlots.push_back(*static_cast<unsigned long*>(slot->_private));
                *slot = PKCS11_slot_st();
            }));
        ON_CALL(libp11, release_all_slots(_, _, _))
            .WillByDefault(Invoke([this](PKCS11_ctx_st*, PKCS11_slot_st* slots, unsigned int count) {
                releasedArrays.push_back(count);
                delete[] slots;
            }));
    }

    PKCS11_ctx_st context{};
    std::vector<Slot> present;  // what a full listing gives
    std::vector<Slot> changed;  // what the next change listing gives
    std::vector<unsigned long> releasedSlots;
    std::vector<unsigned int> releasedArrays;  // the count of each freed array

private:
    PKCS11_slot_st* makeArray(const std::vector<Slot>& slots) {
        if (slots.empty()) return nullptr;
        auto* array = new PKCS11_slot_st[slots.size()]();
        for (size_t i = 0; i < slots.size(); ++i) {
            ids.push_back(slots[i].id);
            array[i].description = text("Reader " + std::to_string(slots[i].id));
            array[i]._private = &ids.back();
            if (!slots[i].serial.empty()) {
                tokens.emplace_back();
                tokens.back().serialnr = text(slots[i].serial);
                tokens.back().model = text("Kalvern Lum");
                tokens.back().label = text("Token " + slots[i].serial);
                array[i].token = &tokens.back();
            }
        }
        return array;
    }

    char* text(const std::string& value) {
        texts.push_back(value);
        return &texts.back()[0];
    }

    // Storage the records point into; deques keep addresses stable.
    std::deque<unsigned long> ids;
    std::deque<PKCS11_token_st> tokens;
    std::deque<std::string> texts;
};
