"""A short tour of the native core: run with ``python -m quillframe.example``."""
from quillframe import _native


def main() -> None:
    print(f"quillframe._native {_native.version()}")
    for method, number in _native.level_table():
        print(f"  {method:<10} {number:>3}  -> {_native.normalize_level(method)}")


if __name__ == "__main__":
    main()
