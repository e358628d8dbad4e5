#pragma once

// Put in the private section of a class to forbid copying and assignment.
#define DISALLOW_ASSIGN(TypeName) void operator=(const TypeName&) = delete

#define DISALLOW_COPY_AND_ASSIGN(TypeName) \
  TypeName(const TypeName&) = delete;      \
  DISALLOW_ASSIGN(TypeName)

#define DISALLOW_EVIL_CONSTRUCTORS(TypeName) DISALLOW_COPY_AND_ASSIGN(TypeName)

// Forbids the default constructor as well: for classes of static members only.
#define DISALLOW_IMPLICIT_CONSTRUCTORS(TypeName) \
  TypeName() = delete;                           \
  DISALLOW_EVIL_CONSTRUCTORS(TypeName)
