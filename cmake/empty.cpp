// Translation unit for targets whose code comes entirely from linked libraries.
