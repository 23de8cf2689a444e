"""What can go wrong, as one hierarchy: ``except calderix.CalderixError`` catches every one."""

from __future__ import annotations

import builtins
from typing import List, Optional


class CalderixError(Exception):
    """Something Calderix could not do."""


class LibraryNotFoundError(CalderixError, FileNotFoundError):
    """The native library, or a library it needs, is not there; ``places`` lists where it looked."""

    def __init__(self, message: str, places: List[str]) -> None:
        super().__init__(message)
        self.places = places


class TimeoutError(CalderixError, builtins.TimeoutError):
    """No frame came within the time given. Also the built-in ``TimeoutError``."""


class ConnectionFailedError(CalderixError):
    """The connection ended on its own: ``reason`` is the library's text for why, ``result`` the
    connection's result (1: an error ended it, 2: the camera rejected the login)."""

    def __init__(self, message: str, reason: str, result: Optional[int]) -> None:
        super().__init__(message)
        self.reason = reason
        self.result = result


class AuthenticationError(ConnectionFailedError):
    """The camera rejected the user name or password."""


class ClosedError(CalderixError):
    """The camera was closed, from another thread, while a read waited for a frame."""
