// The metadata record: keys and byte values in the order they were first set. A picture's record
// holds a handful of entries, so a vector searched from the front is all it needs.
#include "metadata.h"

#include "basic.h"

#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

// Keeps an ordered list of key and byte-value pairs behind plain functions that take a pointer to
// the record. Setting a key that exists replaces its value in place, so keys stay unique and keep
// their position. Reads hand out pointers into the record's own storage, which a later change to
// the record or freeing it can leave dangling. Writes that allocate build the new data first, so a
// failed allocation leaves the record as it was.
struct KelvoMetadata {
    struct Entry {
        std::string Key;
        std::vector<uint8_t> Value;
    };
    std::vector<Entry> Entries;

    Entry *Find(const char *Key)
    {
        for (Entry &E : Entries)
            if (E.Key == Key)
                return &E;
        return nullptr;
    }
};

KelvoMetadata *KelvoMetadataCreate(void)
{
    StatusCall Call(KELVO_ERROR_OUT_OF_MEMORY);
    KelvoMetadata *Metadata = new (std::nothrow) KelvoMetadata;
    if (!Metadata)
        ErrorMessage("Out of memory.\n");
    return Call.End(Metadata);
}

void KelvoMetadataFree(KelvoMetadata *Metadata)
{
    delete Metadata;
}

int KelvoMetadataCount(const KelvoMetadata *Metadata)
{
    return Metadata ? (int)Metadata->Entries.size() : 0;
}

int KelvoMetadataEntry(const KelvoMetadata *Metadata, int Index, const char **Key,
                       const uint8_t **Data, size_t *Size)
{
    // The sign is tested before the cast, which would turn -1 into a huge index. With 3 entries, 0
    // to 2 pass.
    if (!Metadata || Index < 0 || (size_t)Index >= Metadata->Entries.size())
        return 0;
    const KelvoMetadata::Entry &E = Metadata->Entries[(size_t)Index];
    if (Key)
        *Key = E.Key.c_str();
    if (Data)
        *Data = E.Value.data();
    if (Size)
        *Size = E.Value.size();
    return 1;
}

// An empty value still returns 1, with size 0 and possibly a null data pointer, so only the return
// value tells whether the key exists.
int KelvoMetadataFind(const KelvoMetadata *Metadata, const char *Key, const uint8_t **Data,
                      size_t *Size)
{
    if (!Metadata || !Key)
        return 0;
    for (const KelvoMetadata::Entry &E : Metadata->Entries)
        if (E.Key == Key) {
            if (Data)
                *Data = E.Value.data();
            if (Size)
                *Size = E.Value.size();
            return 1;
        }
    return 0;
}

int KelvoMetadataSet(KelvoMetadata *Metadata, const char *Key, const void *Data, size_t Size)
{
    StatusCall Call(KELVO_ERROR_INVALID_ARGUMENT);
    if (!Metadata || !Key || (!Data && Size > 0))
        return Call.End(0);
    try {
        const uint8_t *Bytes = static_cast<const uint8_t *>(Data);
        // Copied before the lookup, so Data may point into the very value being replaced. Null
        // with size 0 gives an empty value.
        std::vector<uint8_t> Value(Bytes, Bytes + Size);
        if (KelvoMetadata::Entry *E = Metadata->Find(Key))
            E->Value = std::move(Value);
        else
            Metadata->Entries.push_back({Key, std::move(Value)});
    } catch (...) {
        ReportException();
        return Call.End(0);
    }
    return Call.End(1);
}

int KelvoMetadataRemove(KelvoMetadata *Metadata, const char *Key)
{
    if (!Metadata || !Key)
        return 0;
    for (size_t i = 0; i < Metadata->Entries.size(); i++)
        if (Metadata->Entries[i].Key == Key) {
            // Later entries move down by one: after removing index 1 of 3, the old index 2 is
            // found at 1.
            Metadata->Entries.erase(Metadata->Entries.begin() + (long)i);
            return 1;
        }
    return 0;
}

void KelvoMetadataClear(KelvoMetadata *Metadata)
{
    if (Metadata)
        Metadata->Entries.clear();
}

int KelvoMetadataCopy(KelvoMetadata *To, const KelvoMetadata *From)
{
    StatusCall Call(KELVO_ERROR_INVALID_ARGUMENT);
    if (!To || !From)
        return Call.End(0);
    if (To == From)
        return Call.End(1);
    try {
        std::vector<KelvoMetadata::Entry> Entries = From->Entries;
        // The swap cannot throw; To's former entries are freed with the local vector.
        To->Entries.swap(Entries);
    } catch (...) {
        ReportException();
        return Call.End(0);
    }
    return Call.End(1);
}
