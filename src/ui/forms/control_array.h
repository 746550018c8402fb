#pragma once
// A control array: controls of one kind that share a name and are reached by index, LblInfo(1).
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace forms {

template <typename Control>
class ControlArray {
 public:
  void Add(Control* control) { members_.push_back(control); }
  Control& operator()(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= members_.size()) {
      throw std::out_of_range("control array index " + std::to_string(index) + " does not exist");
    }
    return *members_[static_cast<std::size_t>(index)];
  }
  int Count() const { return static_cast<int>(members_.size()); }

 private:
  std::vector<Control*> members_;  // owned by their parent widgets
};

}  // namespace forms
