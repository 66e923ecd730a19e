// Varnel LDAP: a C++20 client library for LDAP directory servers. Include this one header.
#pragma once

#include <varnel/ldap/attribute.hpp>
#include <varnel/ldap/attribute_collection.hpp>
#include <varnel/ldap/batch.hpp>
#include <varnel/ldap/client.hpp>
#include <varnel/ldap/connection_options.hpp>
#include <varnel/ldap/control.hpp>
#include <varnel/ldap/controls.hpp>
#include <varnel/ldap/dn.hpp>
#include <varnel/ldap/encoding.hpp>
#include <varnel/ldap/entry.hpp>
#include <varnel/ldap/entry_collection.hpp>
#include <varnel/ldap/entry_stream.hpp>
#include <varnel/ldap/enumerator.hpp>
#include <varnel/ldap/enums.hpp>
#include <varnel/ldap/exceptions.hpp>
#include <varnel/ldap/filter.hpp>
#include <varnel/ldap/ldif.hpp>
#include <varnel/ldap/modification.hpp>
#include <varnel/ldap/name_value_collection.hpp>
#include <varnel/ldap/result_code.hpp>
#include <varnel/ldap/schema.hpp>
#include <varnel/ldap/search_options.hpp>
#include <varnel/ldap/types.hpp>
#include <varnel/ldap/value.hpp>
#include <varnel/ldap/value_collection.hpp>
