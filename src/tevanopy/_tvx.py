"""Constants of the tevanopy package (senses, bounds and error codes of the solver library)."""


class TVX:
    """Constants shared with the solver library; the error codes are the library's own."""

    # Constraint senses.
    LESS_EQUAL = "<"
    GREATER_EQUAL = ">"
    EQUAL = "="

    # An attribute value at or beyond INFINITY is infinite; UNDEFINED marks a missing value.
    INFINITY = 1e100
    UNDEFINED = 1e101

    # Error codes returned by the library (and used by TevanoError).
    ERROR_OUT_OF_MEMORY = 10001
    ERROR_NULL_ARGUMENT = 10002
    ERROR_INVALID_ARGUMENT = 10003
    ERROR_UNKNOWN_ATTRIBUTE = 10004
    ERROR_DATA_NOT_AVAILABLE = 10005
    ERROR_INDEX_OUT_OF_RANGE = 10006
    ERROR_VALUE_OUT_OF_RANGE = 10008
    ERROR_FILE_WRITE = 10013
    ERROR_OPTIMIZATION_IN_PROGRESS = 10017
    ERROR_NOT_IN_MODEL = 20001
    ERROR_BATCH = 20002
    INTERNAL = 20003

    class Error:
        """The error codes under their short names."""

        OUT_OF_MEMORY = 10001
        NULL_ARGUMENT = 10002
        INVALID_ARGUMENT = 10003
        UNKNOWN_ATTRIBUTE = 10004
        DATA_NOT_AVAILABLE = 10005
        INDEX_OUT_OF_RANGE = 10006
        VALUE_OUT_OF_RANGE = 10008
        FILE_WRITE = 10013
        OPTIMIZATION_IN_PROGRESS = 10017
        NOT_IN_MODEL = 20001
        BATCH = 20002
        INTERNAL = 20003
