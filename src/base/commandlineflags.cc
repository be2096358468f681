/*
 * Adapts a pair of plain variables, current value and default, to Abseil's flag interface. A
 * registration looks up the type word to get a kind and an operation function, then hands a
 * never-freed flag object to the registry. Parsing goes through a scratch value and the validator
 * before it touches either variable, and each accepted write bumps a change counter. Saved states
 * use that counter together with a value comparison to decide whether a restore has work to do,
 * because the program may also write the current variable directly, without the lock. A separate
 * helper reads an int32 from the environment.
 */
#include "base/commandlineflags.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>

#include "absl/base/internal/fast_type_id.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/thread_annotations.h"
#include "absl/flags/commandlineflag.h"
#include "absl/flags/internal/commandlineflag.h"
#include "absl/flags/internal/flag.h"
#include "absl/flags/internal/registry.h"
#include "absl/flags/marshalling.h"
#include "absl/flags/usage_config.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "base/logging.h"

namespace base {
namespace {

namespace fi = ::absl::flags_internal;

// The value type of a flag whose type word is not recognised: nothing parses
// into it, it prints as an empty text, and copies carry nothing.
struct UnknownType {};

// Follows the calling pattern of Abseil's own FlagOps, where v2 is the destination or the object
// to delete. Parsing answers null, which callers read as failure, so ParseInto and
// ValidateInputValue refuse every text for such a flag.
void* UnknownTypeOps(fi::FlagOp op, const void* v1, void* v2, void* v3) {
  (void)v1;
  (void)v3;
  switch (op) {
    case fi::FlagOp::kAlloc:
      return new UnknownType;
    case fi::FlagOp::kDelete:
      delete static_cast<UnknownType*>(v2);
      return nullptr;
    case fi::FlagOp::kCopy:
      return nullptr;
    case fi::FlagOp::kCopyConstruct:
      new (v2) UnknownType;
      return nullptr;
    case fi::FlagOp::kSizeof:
      return reinterpret_cast<void*>(
          static_cast<uintptr_t>(sizeof(UnknownType)));
    case fi::FlagOp::kFastTypeId:
      return const_cast<void*>(absl::base_internal::FastTypeId<UnknownType>());
    case fi::FlagOp::kRuntimeTypeId:
      return const_cast<std::type_info*>(&typeid(UnknownType));
    case fi::FlagOp::kParse:
      return nullptr;
    case fi::FlagOp::kUnparse:
      static_cast<std::string*>(v2)->clear();
      return nullptr;
    case fi::FlagOp::kValueOffset:
      return nullptr;
  }
  return nullptr;
}

enum class Kind { kBool, kInt32, kInt64, kUint64, kDouble, kString, kUnknown };

struct TypeEntry {
  const char* word;
  Kind kind;
  fi::FlagOpFn op;
};

// Being constexpr, the table is ready when registrations run from static initializers in other
// files. The kind and the operations of a row must name the same C++ type, because ValuesDiffer
// and Validate cast the storage by kind while copying and parsing go by op.
constexpr TypeEntry kTypes[] = {
    {"bool", Kind::kBool, &fi::FlagOps<bool>},
    {"int32", Kind::kInt32, &fi::FlagOps<int32_t>},
    {"int64", Kind::kInt64, &fi::FlagOps<int64_t>},
    {"uint64", Kind::kUint64, &fi::FlagOps<uint64_t>},
    {"double", Kind::kDouble, &fi::FlagOps<double>},
    {"string", Kind::kString, &fi::FlagOps<std::string>},
};

// The type name used in messages, read back from the fast type identity.
std::string TypeNameOf(fi::FlagFastTypeId id) {
  using absl::base_internal::FastTypeId;
  if (id == FastTypeId<bool>()) return "bool";
  if (id == FastTypeId<int32_t>()) return "int32";
  if (id == FastTypeId<int64_t>()) return "int64";
  if (id == FastTypeId<uint64_t>()) return "uint64";
  if (id == FastTypeId<double>()) return "double";
  if (id == FastTypeId<std::string>()) return "string";
  return "";
}

// Compares the raw storage by kind. Both pointers must refer to live objects of the type that the
// kind stands for.
bool ValuesDiffer(Kind kind, const void* a, const void* b) {
  switch (kind) {
    case Kind::kBool:
      // Compared as bytes, so that no storage byte is read as a bool, which is defined only for 0
      // and 1.
      return *static_cast<const uint8_t*>(a) != *static_cast<const uint8_t*>(b);
    case Kind::kInt32:
      return *static_cast<const int32_t*>(a) != *static_cast<const int32_t*>(b);
    case Kind::kInt64:
    case Kind::kUint64:
      // One branch serves both 64-bit kinds: equality does not depend on the sign, and reading an
      // int64_t as its unsigned counterpart is allowed.
      return *static_cast<const uint64_t*>(a) !=
             *static_cast<const uint64_t*>(b);
    case Kind::kDouble:
      return *static_cast<const double*>(a) != *static_cast<const double*>(b);
    case Kind::kString:
      return *static_cast<const std::string*>(a) !=
             *static_cast<const std::string*>(b);
    case Kind::kUnknown:
      // Nothing is known about the layout of the storage, so the values count as equal and
      // ParseFrom never marks such a flag modified by comparison.
      return false;
  }
  return false;
}

using ValidatorFn = void (*)();

class CommandLineV1Flag final : public absl::CommandLineFlag {
 public:
  CommandLineV1Flag(const char* name, const char* filename, Kind kind,
                    fi::FlagOpFn op, const char* help, void* default_storage,
                    void* current_storage)
      : name_(name),
        filename_(filename),
        kind_(kind),
        op_(op),
        help_(help != nullptr ? help : ""),
        default_storage_(default_storage),
        current_storage_(current_storage) {}

  absl::string_view Name() const override { return name_; }
  std::string Filename() const override {
    return fi::GetUsageConfig().normalize_filename(filename_);
  }
  std::string Help() const override { return help_; }
  bool IsRetired() const override { return false; }
  std::string DefaultValue() const override {
    absl::MutexLock lock(&lock_);
    return fi::Unparse(op_, default_storage_);
  }
  std::string CurrentValue() const override {
    absl::MutexLock lock(&lock_);
    return fi::Unparse(op_, current_storage_);
  }

  // Called with lock_ held.
  bool SetValidator(ValidatorFn fn) ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    // Setting the same function again succeeds without touching the counter. Replacing one
    // validator by another is refused; it has to be cleared with null first.
    if (fn == validator_) return true;
    if (fn != nullptr && validator_ != nullptr) {
      ABSL_INTERNAL_LOG(
          WARNING, absl::StrCat("Ignoring SetValidator() for flag '", name_,
                                "': validate-fn already registered"));
      return false;
    }
    // Counted as a change so that Restore does not return early when only the validator differs
    // from the saved one.
    ++change_counter_;
    validator_ = fn;
    return true;
  }

 private:
  friend class V1FlagState;

  bool ParseFrom(absl::string_view value, fi::FlagSettingMode set_mode,
                 fi::ValueSource source, std::string& error) override {
    absl::MutexLock lock(&lock_);
    // Catches writes the program made straight to the variable: with a default of 5 and a current
    // value of 9, the flag becomes modified here. This has to come before the switch, since
    // SET_FLAGS_DEFAULT may change the default and spoil the comparison. A direct write of a value
    // equal to the default goes unnoticed.
    if (!modified_ && ValuesDiffer(kind_, current_storage_, default_storage_)) {
      modified_ = true;
    }
    switch (set_mode) {
      case fi::SET_FLAGS_DEFAULT:
        if (!ParseInto(default_storage_, value, error)) return false;
        // An unmodified flag follows its default; a modified one keeps its value and only the
        // default moves.
        if (!modified_) fi::Copy(op_, default_storage_, current_storage_);
        return true;
      case fi::SET_FLAG_IF_DEFAULT:
        // Succeeds without looking at the text, so even a malformed value is accepted once the
        // flag is modified.
        if (modified_) return true;
        if (!ParseInto(current_storage_, value, error)) return false;
        modified_ = true;
        return true;
      case fi::SET_FLAGS_VALUE:
        if (!ParseInto(current_storage_, value, error)) return false;
        modified_ = true;
        // Set only after a successful parse; a rejected command-line value leaves the mark as it
        // was.
        if (source == fi::kCommandLine) on_command_line_ = true;
        return true;
    }
    return true;
  }

  // Takes no lock, which lets ParseInto call it while holding lock_.
  fi::FlagFastTypeId TypeId() const override { return fi::FastTypeId(op_); }

  std::unique_ptr<fi::FlagStateInterface> SaveState() override;

  // Constructs a new object in `dst` instead of assigning to one, so `dst` must be suitably sized
  // raw memory without a live value.
  void Read(void* dst) const override {
    absl::ReaderMutexLock lock(&lock_);
    fi::CopyConstruct(op_, current_storage_, dst);
  }

  bool IsSpecifiedOnCommandLine() const override {
    absl::MutexLock lock(&lock_);
    return on_command_line_;
  }

  bool ValidateInputValue(absl::string_view value) const override {
    absl::MutexLock lock(&lock_);
    // Cloning the default gives the parser a live object of the right type to write into; neither
    // of the flag's variables is touched.
    void* scratch = fi::Clone(op_, default_storage_);
    std::string error;
    // The validator sees only values that parsed. The error text is dropped, as the caller gets
    // just the verdict.
    const bool ok = fi::Parse(op_, value, scratch, &error) && Validate(scratch);
    fi::Delete(op_, scratch);
    return ok;
  }

  void CheckDefaultValueParsingRoundtrip() const override {}

  // Parses `value` into `target` through a scratch copy of the default, so
  // that a failed parse or validation leaves `target` unchanged.
  bool ParseInto(void* target, absl::string_view value, std::string& error)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    void* scratch = fi::Clone(op_, default_storage_);
    std::string parse_error;
    if (!fi::Parse(op_, value, scratch, &parse_error)) {
      const std::string type_name = TypeNameOf(TypeId());
      // An unknown type has an empty name, and its leading space is then left out: "specified for
      // flag 'x'" instead of "specified for int32 flag 'x'".
      error = absl::StrCat("Illegal value '", value, "' specified for",
                           type_name.empty() ? "" : " ", type_name, " flag '",
                           name_, "'", parse_error.empty() ? "" : "; ",
                           parse_error);
      fi::Delete(op_, scratch);
      return false;
    }
    if (!Validate(scratch)) {
      error =
          absl::StrCat("Failed validation of new value '",
                       fi::Unparse(op_, scratch), "' for flag '", name_, "'");
      fi::Delete(op_, scratch);
      return false;
    }
    // Bumped for every accepted write, even one that stores the same value again, so a later
    // Restore of an earlier state does its full work and logs.
    ++change_counter_;
    fi::Copy(op_, scratch, target);
    fi::Delete(op_, scratch);
    return true;
  }

  // Casts the type-erased validator back to the signature that belongs to kind_. The registered
  // function must really have that signature, since a call through a different function type is
  // undefined. It runs with lock_ held, and absl::Mutex is not reentrant, so a validator must not
  // call methods of this flag that lock.
  bool Validate(const void* value) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    if (validator_ == nullptr) return true;
    switch (kind_) {
      case Kind::kBool:
        return reinterpret_cast<bool (*)(const char*, bool)>(validator_)(
            name_, *static_cast<const bool*>(value));
      case Kind::kInt32:
        return reinterpret_cast<bool (*)(const char*, int32_t)>(validator_)(
            name_, *static_cast<const int32_t*>(value));
      case Kind::kInt64:
        return reinterpret_cast<bool (*)(const char*, int64_t)>(validator_)(
            name_, *static_cast<const int64_t*>(value));
      case Kind::kUint64:
        return reinterpret_cast<bool (*)(const char*, uint64_t)>(validator_)(
            name_, *static_cast<const uint64_t*>(value));
      case Kind::kDouble:
        return reinterpret_cast<bool (*)(const char*, double)>(validator_)(
            name_, *static_cast<const double*>(value));
      case Kind::kString:
        return reinterpret_cast<bool (*)(const char*, const std::string&)>(
            validator_)(name_, *static_cast<const std::string*>(value));
      case Kind::kUnknown:
        break;
    }
    ABSL_INTERNAL_LOG(FATAL, absl::StrCat("Flag '", name_,
                                          "' of encapsulated type should not "
                                          "have a validator"));
    return false;
  }

  // Name and file name are borrowed pointers and must outlive the flag; the help text is copied,
  // with null turned into an empty string.
  const char* const name_;
  const char* const filename_;
  const Kind kind_;
  const fi::FlagOpFn op_;
  const std::string help_;
  mutable absl::Mutex lock_;
  // True once the current value has been set apart from the default; ParseFrom then stops the
  // default from overwriting it.
  bool modified_ ABSL_GUARDED_BY(lock_) = false;
  bool on_command_line_ ABSL_GUARDED_BY(lock_) = false;
  // Owned by the code that declared the flag. No guard is declared for these, because the program
  // reads and writes the current value without lock_.
  void* const default_storage_;
  void* const current_storage_;
  // Counts accepted parses, validator changes and restores, but not direct writes to the variable.
  uint64_t change_counter_ ABSL_GUARDED_BY(lock_) = 0;
  ValidatorFn validator_ ABSL_GUARDED_BY(lock_) = nullptr;
};

// A snapshot of one flag. It owns its copy of the value and points to the flag without owning it,
// which works because registered flags are never deleted.
class V1FlagState final : public fi::FlagStateInterface {
 public:
  V1FlagState(CommandLineV1Flag* flag, uint64_t counter, ValidatorFn validator,
              bool modified, bool on_command_line, void* value)
      : flag_(flag),
        counter_(counter),
        validator_(validator),
        modified_(modified),
        on_command_line_(on_command_line),
        value_(value),
        op_(flag->op_) {}

  // The value was allocated through the flag's operations, so it has to be released through the
  // same ones.
  ~V1FlagState() override { fi::Delete(op_, value_); }

  void Restore() const override {
    {
      absl::MutexLock lock(&flag_->lock_);
      // Both marks are put back before the early return, because they may be out of date even when
      // the value is not.
      flag_->modified_ = modified_;
      flag_->on_command_line_ = on_command_line_;
      // Neither test is enough alone: the counter misses a direct write by the program, and the
      // comparison misses a changed validator.
      if (flag_->change_counter_ == counter_ &&
          !ValuesDiffer(flag_->kind_, flag_->current_storage_, value_)) {
        return;
      }
      fi::Copy(op_, value_, flag_->current_storage_);
      ++flag_->change_counter_;
      flag_->SetValidator(validator_);
    }
    // The lock must be released by now, since CurrentValue and ValidateInputValue take it
    // themselves.
    const std::string current = flag_->CurrentValue();
    // The restored value stays in place even if the validator rejects it; the result is only a
    // warning.
    if (!flag_->ValidateInputValue(current)) {
      LOG(WARNING) << "Saved value " << current
                   << " did not pass validation for flag " << flag_->name_;
    }
    LOG(INFO) << "Restore saved value of " << flag_->name_
              << " to: " << current;
  }

 private:
  CommandLineV1Flag* const flag_;
  const uint64_t counter_;
  const ValidatorFn validator_;
  const bool modified_;
  const bool on_command_line_;
  void* const value_;
  const fi::FlagOpFn op_;
};

std::unique_ptr<fi::FlagStateInterface> CommandLineV1Flag::SaveState() {
  // Held until the state is built, so that counter, validator, marks and value belong to the same
  // moment.
  absl::MutexLock lock(&lock_);
  return std::make_unique<V1FlagState>(this, change_counter_, validator_,
                                       modified_, on_command_line_,
                                       fi::Clone(op_, current_storage_));
}

}  // namespace

RegisterV1Flag::RegisterV1Flag(const char* name, const char* type_name,
                               const char* help, const char* filename,
                               void* current_storage, void* default_storage) {
  absl::string_view word(type_name);
  const size_t colon = word.rfind(':');
  // Drops any qualification: in "std::string" the last ':' is at index 4, so 5 characters go and
  // "string" is left.
  if (colon != absl::string_view::npos) word.remove_prefix(colon + 1);
  Kind kind = Kind::kUnknown;
  // These defaults stay in force if no table row matches, and the flag is still registered, so
  // lookups by name find it.
  fi::FlagOpFn op = &UnknownTypeOps;
  for (const TypeEntry& entry : kTypes) {
    if (word == entry.word) {
      kind = entry.kind;
      op = entry.op;
      break;
    }
  }
  if (kind == Kind::kUnknown) {
    LOG(ERROR) << "Unknown flag type '" << word << "'";
  }
  // Flags live as long as the process.
  auto* flag = new CommandLineV1Flag(name, filename, kind, op, help,
                                     default_storage, current_storage);
  fi::RegisterCommandLineFlag(*flag, /*filename=*/nullptr);
}

int32_t GetInt32FromEnv(const char* name, int32_t default_value) {
  const char* text = getenv(name);
  // Only an unset variable yields the default; one that is set but empty goes on to the parser.
  if (text == nullptr) return default_value;
  int32_t value = 0;
  std::string error;
  if (absl::ParseFlag(text, &value, &error)) return value;
  char line[255];
  // snprintf bounds the message to the buffer, so a long value is cut at 254 characters plus the
  // terminator.
  snprintf(line, sizeof(line),
           "ERROR: error parsing env variable '%s' with value '%s'%s%s\n", name,
           text, error.empty() ? "" : "; ", error.c_str());
  fputs(line, stderr);
  fflush(stderr);
  exit(1);
}

}  // namespace base
