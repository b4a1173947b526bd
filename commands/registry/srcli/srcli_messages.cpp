// Built-in texts of "srcli.cat": set 1 (this library) and the sets of the nine commands.
// Entry n of a table is message n of its set.
#include "srcli.h"

const char* const cu_mesgtbl_srcli[] = {
    /* 0 */ "Reserved: DO NOT USE!",
    /* 1 */ "\nEnvironment Variables being used are: %1$s\n\n",
    /* 2 */ "Unsupported data type found for column %1$s. Continuing to process data. \n",
    /* 3 */ "Long form output uses headers. -x flag ignored.\n",
    /* 4 */ "row %1$s:\n",
    /* 5 */ "column %1$s:\n",
    /* 6 */ "The flag with the highest precedence will be used to set the display.\n",
    /* 7 */ "Target entry %1$s is a table.\n",
    /* 8 */ "Target entry %1$s is a directory.\n",
    /* 9 */ "Source entry %1$s is a table.\n",
    /* 10 */ "Source entry %1$s is a directory.\n",
    /* 11 */ "%1$s: 2607-001 The System Registry cannot be accessed.  Return code was %2$s.\n",
    /* 12 */ "%1$s: 2607-002 Not a recognized flag: %2$s\n",
    /* 13 */ "%1$s: 2607-003 Not a recognized operand: %2$s\n",
    /* 14 */ "%1$s: 2607-004 Unexepected System Registry error issuing the command %2$s produced a return code of %3$s.\n",
    /* 15 */ "%1$s: 2607-005 At least one relative path wasspecified and we could not change the current directory to %2$s.\n",
    /* 16 */ "%1$s: 2607-006 Table name %2$s not found in input file %3$s.\n",
    /* 17 */ "%1$s: 2607-007 No table name found on command line.\n",
    /* 18 */ "%1$s: 2607-008 Error opening table %2$s.\n",
    /* 19 */ "%1$s: 2607-009 Error closing table %2$s.\n",
    /* 20 */ "%1$s: 2607-010 File %2$s could not be found.\n",
    /* 21 */ "%1$s: 2607-011 The column name is missing from one or more definitions.\n",
    /* 22 */ "%1$s: 2607-012 No data type given for column %2$s.\n",
    /* 23 */ "%1$s: 2607-013 A column was specified with an invalid name, type, qualifier, or default value.\n",
    /* 24 */ "%1$s: 2607-014 Improper usage of command line flag: %2$s\n",
    /* 25 */ "%1$s: 2607-015 Table %2$s not found.\n",
    /* 26 */ "%1$s: 2607-016 A directory in the path %2$s does not exist.\n",
    /* 27 */ "%1$s: 2607-017 You do not have permission to open table %2$s using mode %3$s.\n",
    /* 28 */ "%1$s: 2607-018 No column data given.\n",
    /* 29 */ "%1$s: 2607-019 The selection string contains unmatched parenthesis.\n",
    /* 30 */ "%1$s: 2607-020 The selection string contains an invalid type variable.\n",
    /* 31 */ "%1$s: 2607-221 The selection string contains an invalid operator.\n",
    /* 32 */ "%1$s: 2607-222 One or more operators in the selection string is not valid for the associated column type.\n",
    /* 33 */ "%1$s: 2607-223 The selection string is syntactically invalid.\n",
    /* 34 */ "%1$s: 2607-224 Extra characters were found at the end of the parsed portion of the selection string.\n",
    /* 35 */ "%1$s: 2607-225 There was a mismatch between the type variables and their corresponding parameters.\n",
    /* 36 */ "%1$s: 2607-226 You do not have permission to get the metadata for table %2$s.\n",
    /* 37 */ "%1$s: 2607-227 An error occurred while attempting to free the table metadata.\n",
    /* 38 */ "%1$s: 2607-228 Column name %2$s was not found in the table.\n",
    /* 39 */ "%1$s: 2607-229 You do not have permission to access table %2$s using %3$s.\n",
    /* 40 */ "%1$s: 2607-230 Invalid row index %2$s.\n",
    /* 41 */ "%1$s: 2607-231 One or more column names were not found in the table.\n",
    /* 42 */ "%1$s: 2607-232 Invalid display type %2$s.\n",
    /* 43 */ "%1$s: 2607-233 Invalid data type found in table.\n",
    /* 44 */ "%1$s: 2607-234 A column in the selection string could not be matched to a column in the input table.\n",
    /* 45 */ "%1$s: 2607-235 An invalid column name was found in the selection string.\n",
    /* 46 */ "%1$s: 2607-236 A type variable does not correspond to the type of the column.\n",
    /* 47 */ "%1$s: 2607-237 The syntax of a string constant is not correct\n",
    /* 48 */ "%1$s: 2607-238 An expected string constant could not be parsed.\n",
    /* 49 */ "%1$s: 2607-239 The syntax of a numeric constant is not correct\n",
    /* 50 */ "%1$s: 2607-240 An expected string constant could not be parsed.\n",
    /* 51 */ "%1$s: 2607-261 Error checking target entry type.\n",
    /* 52 */ "%1$s: 2607-262 %2$s and %3$s are identical. Operation not performed.\n",
    /* 53 */ "%1$s: 2607-263 Not enough operands.\n",
    /* 54 */ "%1$s: 2607-264 Invalid directory path %2$s.\n",
    /* 55 */ "%1$s: 2607-301 File name is missing from the command line.\n",
    /* 56 */ "%1$s: 2607-302 Could not open file %2$s.\n",
    /* 57 */ "%1$s: 2607-303 No file name given on command line.\n",
    /* 58 */ "%1$s: 2607-304 Table could not be saved (moved) because target %2$s exists.\n",
    /* 59 */ "%1$s: 2607-305 You do not have permission on the target directory to move this table.\n",
    /* 60 */ "%1$s: 2607-306 You do not have permission to move this table.\n",
    /* 61 */ "%1$s: 2607-307 Illegal move operation.\n",
    /* 62 */ "%1$s: 2607-308 Error moving table %2$s\n",
    /* 63 */ "%1$s: 2607-309 The range list contains invalid characters or does not obey the grammar.\n",
    /* 64 */ "%1$s: 2607-310 The selection string is null.\n",
    /* 65 */ "%1$s: 2607-321 The lower bound of the range is greater than the upper bound.\n",
    /* 66 */ "%1$s: 2607-322 The regular expression could not be properly compiled by regcomp.\n",
    /* 67 */ "%1$s: 2607-323 No servers could be found.\n",
    /* 68 */ "%1$s: 2607-324 The mount point already exists in the local tree.\n",
    /* 69 */ "%1$s: 2607-325 Invalid directory name used for mount point.\n",
    /* 70 */ "%1$s: 2607-326 Invalid server list.\n",
    /* 71 */ "%1$s: 2607-327 The table %2$s does not exist in the current System Registry working directory.\n",
    /* 72 */ "%1$s: 2607-328 Illegal selection string.\n",
    /* 73 */ "%1$s: 2607-329 Lost connection to server.\n",
    /* 74 */ "%1$s: 2607-330 Table is currently involved in a transaction.\n",
    /* 75 */ "%1$s: 2607-351 Invalid System Registry Input File format.\n",
    /* 76 */ "%1$s: 2607-352 Invalid structured data definition.\n",
    /* 77 */ "%1$s: 2607-353 Invalid return code %2$s.\n",
    /* 78 */ "%1$s: 2607-354 No selection string found on command line.\n",
    /* 79 */ "%1$s: 2607-355 Invalid command format-too many operands were entered.\n",
    /* 80 */ "%1$s: 2607-356 Required memory could not be allocated.\n",
    /* 81 */ "%1$s: 2607-357 A resource handle must be entered using the following format:\n\"0x0000 0x0000 0x00000000 0x00000000 0x00000000 0x00000000\" \ninstead of: \n\"%2$s\".\n",
    /* 82 */ "%1$s: 2607-358 The binary value \"%2$s\" is not valid.\n",
    /* 83 */ "%1$s: 2607-359 The structured data value \"%2$s\" does not have valid syntax.\n",
    /* 84 */ "%1$s: 2607-360 The array value \"%2$s\" does not have valid syntax.\n",
};
extern const int cu_mesgtbl_srcli_count = sizeof(cu_mesgtbl_srcli) / sizeof(cu_mesgtbl_srcli[0]);

const char* const cu_mesgtbl_regsetfield_api[] = {
    "Reserved: DO NOT USE!",
    /* 1 */ "Usage: To update fields in a SR Table. \n       regsetfield-api [-I<inDelimiter>] [-h] [-TV] \n                   [-k <TableName>::<KeyColumnName>::<KeyColumnValue>::::\n                        <ColumnName>::<ColumnValue>..] \n                   [-s <TableName>::<'SelectionString'>::<ColumnName>:: \n                   <ColumnValue>....\n",
    /* 2 */ "Changing fields in table %1$s (%2$s).\n",
    /* 3 */ "\nCommand Line Input:%1$s\n\n",
    /* 4 */ "%1$s: 2607-461 You do not have permission to change fields in table %2$s.\n",
    /* 5 */ "%1$s: 2607-462 The key value was not found in the table.\n",
    /* 6 */ "%1$s: 2607-463 One or more columns specified were not found in the table.\n",
    /* 7 */ "%1$s: 2607-464 One or more column names or field values are null.\n",
    /* 8 */ "%1$s: 2607-465 Incorrect format for key column definition %2$s.\n",
    /* 9 */ "%1$s: 2607-466 Filesystem containing persistent Registry ran out of space.\n",
};
extern const int cu_mesgtbl_regsetfield_api_count = sizeof(cu_mesgtbl_regsetfield_api) / sizeof(cu_mesgtbl_regsetfield_api[0]);

const char* const cu_mesgtbl_regaddrow_api[] = {
    "Reserved: DO NOT USE!",
    /* 1 */ "Usage: To add a new row to an existing SR Table. \n       regaddrow-api [-I<inDelimiter>] [-h] [-TV] <TableName>::<ColumnName>\n                   ::<ColumnValue>::<ColumnName>::<ColumnValue> \n",
    /* 2 */ "Making rows in table %1$s.\n",
    /* 3 */ "Command line input:\n%1$s\n",
    /* 4 */ "%1$s: 2607-451 You do not have permission to make rows in table %2$s.\n",
    /* 5 */ "%1$s: 2607-452 A primary key column value for table %2$s must be specified.\n",
    /* 6 */ "%1$s: 2607-453 A column name specified was not found in table %2$s.\n",
    /* 7 */ "%1$s: 2607-454 Duplicate primary key column value found.\n",
    /* 8 */ "%1$s: 2607-455 Filesystem containing persistent Registry ran out of space.\n",
};
extern const int cu_mesgtbl_regaddrow_api_count = sizeof(cu_mesgtbl_regaddrow_api) / sizeof(cu_mesgtbl_regaddrow_api[0]);

const char* const cu_mesgtbl_regdelrow_api[] = {
    "Reserved: DO NOT USE!",
    /* 1 */ "Usage: To remove rows from SR table satisfying given selection criteria. \n       regdelrow-api [-I<InDelimiter>] [-h] [-TV] \n                   [-s <TableName>::<SelectionString>] \n",
    /* 2 */ "Attempting to remove rows corresponding to %1$s from table %2$s.\n",
    /* 3 */ "\nCommand Line Input:\n%1$s\n\n",
    /* 4 */ "%1$s: 2607-391 You do not have permission to remove rows from table %2$s.\n",
    /* 5 */ "%1$s: 2607-392 No rows were found to satisfy the selection criteria.\n",
    /* 6 */ "%1$s: 2607-393 Selection string is required for this command.\n",
    /* 7 */ "%1$s: 2607-394 Invalid positional variable type was encountered.\n",
    /* 8 */ "%1$s: 2607-395 Filesystem containing persistent Registry ran out of space.\n",
};
extern const int cu_mesgtbl_regdelrow_api_count = sizeof(cu_mesgtbl_regdelrow_api) / sizeof(cu_mesgtbl_regdelrow_api[0]);

const char* const cu_mesgtbl_reglisttable_api[] = {
    "Reserved: DO NOT USE!",
    /* 1 */ "Usage: To list table data based on a selection criteria.\n  reglisttable-api [-D<OutDelimiter>] [-I<InDelimiter>] [-m][-n][-h] [-T][-V]\n              [-s <TableName>[::<SelectionString>][::<ColumnName>[::<ColumnName>...]]\n",
    /* 2 */ "Listing information from table %1$s (%2$s).\n",
    /* 3 */ "\nCommand Line Input:\n%1$s\n\n",
    /* 4 */ "%1$s: 2607-361 You do not have permission to perform a select on table %2$s.\n",
    /* 5 */ "%1$s: 2607-362 Invalid column name specified in the column list for table %2$s.\n",
    /* 6 */ "%1$s: 2607-363 There is a type mismatch in a column.\n",
    /* 7 */ "%1$s: 2607-364 Invalid column metadata was specified for table %2$s.\n",
    /* 8 */ "%1$s: 2607-365 Invalid positional variable type was encountered.\n",
};
extern const int cu_mesgtbl_reglisttable_api_count = sizeof(cu_mesgtbl_reglisttable_api) / sizeof(cu_mesgtbl_reglisttable_api[0]);

const char* const cu_mesgtbl_regmaketable_api[] = {
    "Reserved: DO NOT USE!",
    /* 1 */ "Usage: To create table in System Registry.\n       regmaketable-api [-h][-TV][-I<inDelimiter>] Table::col::Name::\n                  type::data_type::[qual::Qualifier::\n                  sd_defn::name::Element_name::type::Element_data_type ..::::\n                  def::Default_value] ...\n",
    /* 2 */ "Making table %1$s (%2$s).\n",
    /* 3 */ "%1$s: 2607-401 You do not have the correct permissions on the parent directory to make table %2$s.\n",
    /* 4 */ "%1$s: 2607-402 Table %2$s could not be made because it already exists in the current System Registry working directory.\n",
    /* 5 */ "%1$s: 2607-403 No primary key column specified for table %2$s.\n",
    /* 6 */ "%1$s: 2607-404 More than one primary key column specified.\n",
    /* 7 */ "%1$s: 2607-405 Duplicate column name found in column definition data.\n",
    /* 8 */ "%1$s: 2607-406 A column was specified  with an invalid name, type, qualifier, or default value.\n",
    /* 9 */ "%1$s: 2607-407 Invalid data type was specified.\n",
    /* 10 */ "%1$s: 2607-408 A directory in the path %2$s does not exist.\n",
    /* 11 */ "%1$s: 2607-408 The specified table name %2$s is not valid.\n",
    /* 12 */ "%1$s: 2607-410 Filesystem containing persistent Registry ran out of space.\n",
};
extern const int cu_mesgtbl_regmaketable_api_count = sizeof(cu_mesgtbl_regmaketable_api) / sizeof(cu_mesgtbl_regmaketable_api[0]);

const char* const cu_mesgtbl_regaddcol_api[] = {
    "Reserved: DO NOT USE!",
    /* 1 */ "Usage: To add new columns to existing System Registry Table.\n       regaddcol-api [-h][-TV][-I<inDelimiter>] Table::col::Name::\n                   type::data_type::[sd_defn::name::Element_name::\n                   type::Element_data_type ...::::def::Default_value] ...\n",
    /* 2 */ "Making new columns in table %1$s (%2$s).\n",
    /* 3 */ "Input file: %1$s\nTable: %2$s.\n",
    /* 4 */ "%1$s: 2607-411 You do not have the correct permissions on the parent directory to add columns in Table %2$s.\n",
    /* 5 */ "%1$s: 2607-412 Duplicate primary key column specified in input data.\n",
    /* 6 */ "%1$s: 2607-413 Duplicate column name found in column definition data.\n",
    /* 7 */ "%1$s: 2607-414 A column was specified  with an invalid name, type, qualifier, or default value.\n",
    /* 8 */ "%1$s: 2607-415 Invalid data type was specified.\n",
    /* 9 */ "%1$s: 2607-416 Filesystem containing persistent Registry ran out of space.\n",
};
extern const int cu_mesgtbl_regaddcol_api_count = sizeof(cu_mesgtbl_regaddcol_api) / sizeof(cu_mesgtbl_regaddcol_api[0]);

const char* const cu_mesgtbl_regdeltable_api[] = {
    "Reserved: DO NOT USE!",
    /* 1 */ "Usage: To remove SR table. \n       regdeltable-api [-h] [-TV] <TableName> \n",
    /* 2 */ "Removing table %1$s.\n",
    /* 3 */ "\nCommand Line Input:\n%1$s\n\n",
    /* 4 */ "%1$s: 2607-381 You do not have permission to remove table %2$s.\n",
    /* 5 */ "%1$s: 2607-382 The table %2$s does not exist in the System Registry.\n",
    /* 6 */ "%1$s: 2607-383 Table %2$s is locked.\n",
    /* 7 */ "%1$s: 2607-384 The specified path name %2$s is invalid.\n",
};
extern const int cu_mesgtbl_regdeltable_api_count = sizeof(cu_mesgtbl_regdeltable_api) / sizeof(cu_mesgtbl_regdeltable_api[0]);

const char* const cu_mesgtbl_reglisttabledef_api[] = {
    "Reserved: DO NOT USE!",
    /* 1 */ "Usage: To list table definition.\n reglisttabledef-api [-D<OutDelimiter>] [-I<InDelimiter>] [-p][-M][-h] [-T][-V]\n           <TableName>[::<ColumnName>[::<ColumnName>...]] \n",
    /* 2 */ "Listing table definition %1$s.\n",
    /* 3 */ "%1$s: 2607-421 You do not have the required permission to read table %2$s.\n",
    /* 4 */ "%1$s: 2607-422 Column name is missing on the command line.\n",
};
extern const int cu_mesgtbl_reglisttabledef_api_count = sizeof(cu_mesgtbl_reglisttabledef_api) / sizeof(cu_mesgtbl_reglisttabledef_api[0]);

const char* const cu_mesgtbl_reglist_api[] = {
    "Reserved: DO NOT USE!",
    /* 1 */ "Usage: To list directory contents. \n       reglist-api [-D<outDelimiter>] [-R] [-h] [-TV] Directory \n",
    /* 2 */ "Listing directory %1$s\n",
    /* 3 */ "\nCommand Line Input:\n%1$s\n\n",
    /* 4 */ "A matching table prefix was not found.\n",
    /* 5 */ "Usage: To list tables with a specified table prefix. \n       reglist-api [-h] [-TV] table_prefix \n",
    /* 6 */ "%1$s: 2607-371 You do not have the required permission to list directory %2$s.\n",
    /* 7 */ "%1$s: 2607-372 The directory %2$s does not exist.\n",
    /* 8 */ "%1$s: 2607-373 The specified path name %2$s is invalid.\n",
};
extern const int cu_mesgtbl_reglist_api_count = sizeof(cu_mesgtbl_reglist_api) / sizeof(cu_mesgtbl_reglist_api[0]);
